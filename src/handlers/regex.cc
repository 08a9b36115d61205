#include "handlers/regex.h"

#include <string.h>

namespace tovra {
namespace {

// Members of the Unicode classes, written for use inside an RE2 class.
constexpr std::string_view kDigit = R"(\p{Nd})";
constexpr std::string_view kNotDigit = R"(\P{Nd})";
constexpr std::string_view kWord = R"(\p{L}\p{M}\p{Nd}\p{Pc})";
// Every general category but those of kWord, which RE2 can name only as
// far as assigned code points go.
constexpr std::string_view kNotWord =
    R"(\p{Nl}\p{No}\p{Pd}\p{Ps}\p{Pe}\p{Pi}\p{Pf}\p{Po}\p{S}\p{Z}\p{C})";
// Unicode White_Space and its complement.
constexpr std::string_view kSpace =
    R"(\x{9}-\x{D}\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";
constexpr std::string_view kNotSpace =
    R"(\x{0}-\x{8}\x{E}-\x{1F}\x{21}-\x{84}\x{86}-\x{9F}\x{A1}-\x{167F}\x{1681}-\x{1FFF})"
    R"(\x{200B}-\x{2027}\x{202A}-\x{202E}\x{2030}-\x{205E}\x{2060}-\x{2FFF}\x{3001}-\x{10FFFF})";

constexpr std::string_view kLineStart = "(?m:^)";
constexpr std::string_view kLineEnd = "(?m:\\r?$)";

bool is_ascii_punct(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
         (c >= '{' && c <= '~');
}

// Writes `c` so that it stands for itself in a pattern or a class.
void append_literal(std::string& out, char c) {
  if (is_ascii_punct(c)) out.push_back('\\');
  out.push_back(c);
}

// One pass over the pattern producing both RE2 forms. Anything it does not
// understand is copied, so that RE2 reports the fault.
class Translator {
 public:
  explicit Translator(std::string_view p) : p_(p) {}

  RegexPlan run() {
    literal_ = std::string();
    while (i_ < p_.size()) {
      char c = p_[i_++];
      switch (c) {
        case '\\':
          escape_outside();
          break;
        case '[':
          not_literal();
          char_class();
          break;
        case '^':
          not_literal();
          emit("^", kLineStart);
          break;
        case '$':
          not_literal();
          emit("$", kLineEnd);
          break;
        case '(':
          not_literal();
          if (p_.substr(i_, 2) == "?<" && p_.substr(i_ + 2, 1) != "=" &&
              p_.substr(i_ + 2, 1) != "!") {
            i_ += 2;
            emit("(?P<");
          } else {
            emit("(");
          }
          break;
        case '.':
        case '*':
        case '+':
        case '?':
        case '|':
        case ')':
        case '{':
        case '}':
        case ']':
          not_literal();
          emit(std::string_view(&c, 1));
          break;
        default:
          if (literal_) literal_->push_back(c);
          emit(std::string_view(&c, 1));
      }
    }
    if (literal_ && literal_->find_first_of("\r\n") != std::string::npos) literal_.reset();
    return RegexPlan{std::move(line_), std::move(buffer_), std::move(literal_)};
  }

 private:
  void emit(std::string_view s) { emit(s, s); }
  void emit(std::string_view line, std::string_view buffer) {
    line_.append(line);
    buffer_.append(buffer);
  }
  void not_literal() { literal_.reset(); }

  // After a backslash outside a class.
  void escape_outside() {
    if (i_ >= p_.size()) {
      not_literal();
      emit("\\");
      return;
    }
    char c = p_[i_++];
    switch (c) {
      case 'd':
        return shorthand(kDigit, false);
      case 'D':
        return shorthand(kDigit, true);
      case 'w':
        return shorthand(kWord, false);
      case 'W':
        return shorthand(kWord, true);
      case 's':
        return shorthand(kSpace, false);
      case 'S':
        return shorthand(kSpace, true);
      case 'A':
        not_literal();
        return emit("\\A", kLineStart);
      case 'z':
        not_literal();
        return emit("\\z", kLineEnd);
      case 'Q':
        return quoted(false);
      default:
        if (is_ascii_punct(c)) {
          if (literal_) literal_->push_back(c);
        } else {
          not_literal();
        }
        emit("\\");
        emit(std::string_view(&c, 1));
    }
  }

  void shorthand(std::string_view members, bool negated) {
    not_literal();
    std::string s = negated ? "[^" : "[";
    s.append(members);
    s.push_back(']');
    emit(s);
  }

  // \Q...\E: everything up to \E (or the end) stands for itself.
  void quoted(bool in_class) {
    std::size_t end = p_.find("\\E", i_);
    std::string_view body = p_.substr(i_, end == std::string_view::npos ? end : end - i_);
    i_ = end == std::string_view::npos ? p_.size() : end + 2;
    std::string s;
    for (char c : body) append_literal(s, c);
    if (!in_class && literal_) literal_->append(body);
    emit(s);
  }

  // After "[": copies the class up to its "]", rewriting the shorthands.
  void char_class() {
    emit("[");
    if (i_ < p_.size() && p_[i_] == '^') emit(std::string_view(&p_[i_++], 1));
    if (i_ < p_.size() && p_[i_] == ']') emit(std::string_view(&p_[i_++], 1));
    while (i_ < p_.size()) {
      char c = p_[i_++];
      if (c == ']') {
        emit("]");
        return;
      }
      if (c == '[' && i_ < p_.size() && p_[i_] == ':') {
        std::size_t end = p_.find(":]", i_ + 1);
        if (end != std::string_view::npos) {
          emit("[");
          emit(p_.substr(i_, end + 2 - i_));
          i_ = end + 2;
          continue;
        }
      }
      if (c != '\\' || i_ >= p_.size()) {
        emit(std::string_view(&c, 1));
        continue;
      }
      char e = p_[i_++];
      switch (e) {
        case 'd':
          emit(kDigit);
          break;
        case 'D':
          emit(kNotDigit);
          break;
        case 'w':
          emit(kWord);
          break;
        case 'W':
          emit(kNotWord);
          break;
        case 's':
          emit(kSpace);
          break;
        case 'S':
          emit(kNotSpace);
          break;
        case 'Q':
          quoted(true);
          break;
        default:
          emit("\\");
          emit(std::string_view(&e, 1));
      }
    }
  }

  std::string_view p_;
  std::size_t i_ = 0;
  std::string line_;
  std::string buffer_;
  std::optional<std::string> literal_;
};

RE2::Options regex_options() {
  RE2::Options opt;
  opt.set_log_errors(false);
  // The Unicode classes make larger programs than RE2's default budget
  // allows for counted repetitions of them.
  opt.set_max_mem(64 << 20);
  return opt;
}

}  // namespace

RegexPlan plan_regex(std::string_view pattern) { return Translator(pattern).run(); }

Result<std::unique_ptr<LineRegex>> LineRegex::compile(std::string_view pattern) {
  RegexPlan plan = plan_regex(pattern);
  std::unique_ptr<LineRegex> re(new LineRegex);
  const RE2::Options opt = regex_options();
  re->line_ = std::make_unique<RE2>(plan.line, opt);
  if (!re->line_->ok()) {
    // Report the fault in the request's own text where RE2 sees one there.
    RE2 original(re2::StringPiece(pattern.data(), pattern.size()), opt);
    return fail("invalid regex: " + (original.ok() ? re->line_->error() : original.error()));
  }
  if (plan.literal) {
    re->literal_ = std::move(plan.literal);
    return re;
  }
  re->buffer_ = std::make_unique<RE2>(plan.buffer, opt);
  if (!re->buffer_->ok()) return fail("invalid regex: " + re->buffer_->error());
  return re;
}

std::size_t LineRegex::find_candidate(std::string_view text, std::size_t from) const {
  if (from > text.size()) return std::string_view::npos;
  if (literal_) {
    const void* hit =
        memmem(text.data() + from, text.size() - from, literal_->data(), literal_->size());
    return hit ? static_cast<const char*>(hit) - text.data() : std::string_view::npos;
  }
  re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece match;
  if (!buffer_->Match(whole, from, text.size(), RE2::UNANCHORED, &match, 1)) {
    return std::string_view::npos;
  }
  return match.data() - text.data();
}

bool LineRegex::matches_line(std::string_view line) const {
  if (literal_) {
    return memmem(line.data(), line.size(), literal_->data(), literal_->size()) != nullptr;
  }
  return RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *line_);
}

}  // namespace tovra
