#include "handlers/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <string.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/utf8.h"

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

// Word boundaries by the Unicode \w above, for the exact line form. RE2
// has no look-around: its \b decides by ASCII word characters.
const std::string kWordClass = "[" + std::string(kWord) + "]";
const std::string kBoundary = "(?:(?<=" + kWordClass + ")(?!" + kWordClass + ")|(?<!" +
                              kWordClass + ")(?=" + kWordClass + "))";
const std::string kNotBoundary = "(?:(?<=" + kWordClass + ")(?=" + kWordClass + ")|(?<!" +
                                 kWordClass + ")(?!" + kWordClass + "))";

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
    RegexPlan plan{std::move(line_), std::move(buffer_), std::move(literal_)};
    if (boundary_) plan.bounded_line = std::move(bounded_);
    return plan;
  }

 private:
  void emit(std::string_view s) { emit(s, s); }
  void emit(std::string_view line, std::string_view buffer) { emit(line, buffer, line); }
  void emit(std::string_view line, std::string_view buffer, std::string_view bounded) {
    line_.append(line);
    buffer_.append(buffer);
    bounded_.append(bounded);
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
      case 'b':
      case 'B':
        // RE2 checks the syntax with its own \b; the buffer form leaves the
        // boundary out (it may find more, never less), and the exact line
        // form decides it by the Unicode \w.
        not_literal();
        boundary_ = true;
        return emit(c == 'b' ? "\\b" : "\\B", "(?:)", c == 'b' ? kBoundary : kNotBoundary);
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
  std::string bounded_;
  bool boundary_ = false;
  std::optional<std::string> literal_;
};

// Skips a class whose "[" is before `i`; returns the index after its "]".
std::size_t skip_class(std::string_view p, std::size_t i) {
  if (i < p.size() && p[i] == '^') ++i;
  if (i < p.size() && p[i] == ']') ++i;
  while (i < p.size() && p[i] != ']') {
    if (p[i] == '\\') {
      ++i;
    } else if (p[i] == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      std::size_t end = p.find(":]", i + 2);
      if (end != std::string_view::npos) i = end + 1;
    }
    ++i;
  }
  return i + 1;
}

// The longest text that every match holds, found in the top-level
// concatenation only; empty when there is none or the pattern turns on
// case folding. Anything unclear ends the current run, so the answer may be
// shorter than it could be but is never wrong.
std::string required_literal(std::string_view p) {
  std::string best, run;
  auto end_run = [&] {
    if (run.size() > best.size()) best = run;
    run.clear();
  };
  auto drop_last_char = [&] {  // a quantifier applies to the last character only
    while (!run.empty() && (static_cast<unsigned char>(run.back()) & 0xC0) == 0x80) run.pop_back();
    if (!run.empty()) run.pop_back();
  };
  int depth = 0;
  std::size_t i = 0;
  while (i < p.size()) {
    char c = p[i++];
    if (c == '\\' && i < p.size() && p[i] == 'Q') {
      std::size_t end = p.find("\\E", i + 1);
      std::string_view body = p.substr(i + 1, end == std::string_view::npos ? end : end - i - 1);
      if (depth == 0) run.append(body);
      i = end == std::string_view::npos ? p.size() : end + 2;
      continue;
    }
    if (c == '\\') {
      if (i >= p.size()) return {};
      char e = p[i++];
      if (depth > 0) continue;
      if (is_ascii_punct(e)) {
        run.push_back(e);
        continue;
      }
      end_run();
      // Skip what belongs to the escape: {...} or one letter after \p \P,
      // {...} or two hex digits after \x, up to two more octal digits.
      if ((e == 'p' || e == 'P' || e == 'x') && i < p.size() && p[i] == '{') {
        i = p.find('}', i);
        if (i == std::string_view::npos) return {};
        ++i;
      } else if (e == 'p' || e == 'P') {
        ++i;
      } else if (e == 'x') {
        i += 2;
      } else if (e >= '0' && e <= '7') {
        for (int n = 0; n < 2 && i < p.size() && p[i] >= '0' && p[i] <= '7'; ++n) ++i;
      }
      continue;
    }
    if (c == '[') {
      end_run();
      i = skip_class(p, i);
      continue;
    }
    if (c == '(') {
      if (i < p.size() && p[i] == '?') {
        std::size_t end = p.find_first_of(":)", i);
        if (end == std::string_view::npos) return {};
        std::string_view group_flags = p.substr(i + 1, end - i - 1);
        if (group_flags.find('i') != std::string_view::npos &&
            group_flags.find('<') == std::string_view::npos) {
          return {};
        }
      }
      end_run();
      ++depth;
      continue;
    }
    if (c == ')') {
      if (--depth < 0) return {};
      continue;
    }
    if (depth > 0) continue;
    switch (c) {
      case '|':
        return {};
      case '*':
      case '?':
        drop_last_char();
        end_run();
        break;
      case '{': {  // a counted repetition, or a literal brace: either way a break
        drop_last_char();
        end_run();
        // Only a repetition's count is skipped: in a literal brace's text
        // an alternation still counts ("a{|}b").
        std::size_t close = p.find('}', i);
        if (close != std::string_view::npos && close > i &&
            p.substr(i, close - i).find_first_not_of("0123456789,") == std::string_view::npos) {
          i = close + 1;
        }
        break;
      }
      case '+':
      case '.':
      case '^':
      case '$':
        end_run();
        break;
      default:
        run.push_back(c);
    }
  }
  end_run();
  if (best.find_first_of("\r\n") != std::string::npos) return {};
  return best;
}

RE2::Options regex_options() {
  RE2::Options opt;
  opt.set_log_errors(false);
  // The Unicode classes make larger programs than RE2's default budget
  // allows for counted repetitions of them.
  opt.set_max_mem(64 << 20);
  return opt;
}

}  // namespace

RegexPlan plan_regex(std::string_view pattern) {
  RegexPlan plan = Translator(pattern).run();
  if (!plan.literal) plan.required = required_literal(pattern);
  return plan;
}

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
    re->exact_ = true;
    if (!plan.literal->empty()) re->finder_ = std::make_unique<TextFinder>(*plan.literal);
    return re;
  }
  re->buffer_ = std::make_unique<RE2>(plan.buffer, opt);
  if (!re->buffer_->ok()) return fail("invalid regex: " + re->buffer_->error());
  if (plan.bounded_line) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    re->bounded_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(plan.bounded_line->data()),
                                     plan.bounded_line->size(),
                                     PCRE2_UTF | PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_BACKSLASH_C,
                                     &code, &offset, nullptr));
    if (!re->bounded_) {
      PCRE2_UCHAR text[256];
      pcre2_get_error_message(code, text, sizeof text);
      return fail("invalid regex: " + std::string(reinterpret_cast<const char*>(text)));
    }
  }
  // Where the required text turns out common, the caller goes back to
  // RE2's own scan (find_candidate's use_prefilter).
  if (!plan.required.empty()) {
    re->finder_ = std::make_unique<TextFinder>(std::move(plan.required));
  }
  return re;
}

std::size_t LineRegex::find_candidate(std::string_view text, std::size_t from,
                                      bool use_prefilter) const {
  if (from > text.size()) return std::string_view::npos;
  if (finder_ && (exact_ || use_prefilter)) {
    const char* hit = finder_->find(text.data() + from, text.data() + text.size());
    return hit ? static_cast<std::size_t>(hit - text.data()) : std::string_view::npos;
  }
  if (exact_) return from;  // the empty pattern: every line
  re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece match;
  if (!buffer_->Match(whole, from, text.size(), RE2::UNANCHORED, &match, 1)) {
    return std::string_view::npos;
  }
  return static_cast<std::size_t>(match.data() - text.data());
}

bool LineRegex::matches_line(std::string_view line) const {
  if (exact_) return !finder_ || finder_->find(line.data(), line.data() + line.size()) != nullptr;
  // PCRE2 reads only valid UTF-8 (told not to check, it would read past a
  // broken sequence): a line that is not keeps RE2's ASCII boundaries.
  if (bounded_ && is_valid_utf8(line)) return matches_bounded(line);
  return RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *line_);
}

void LineRegex::CodeFree::operator()(pcre2_real_code_8* c) const { pcre2_code_free(c); }

// The automaton matcher keeps its states in a workspace; a pattern whose
// states do not fit is tried again with a larger one.
bool LineRegex::matches_bounded(std::string_view line) const {
  struct Scratch {
    pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
    std::vector<int> workspace = std::vector<int>(4096);
    ~Scratch() { pcre2_match_data_free(data); }
  };
  thread_local Scratch scratch;
  while (true) {
    int rc = pcre2_dfa_match(bounded_.get(), reinterpret_cast<PCRE2_SPTR>(line.data()),
                             line.size(), 0, PCRE2_NO_UTF_CHECK | PCRE2_DFA_SHORTEST,
                             scratch.data, nullptr, scratch.workspace.data(),
                             scratch.workspace.size());
    if (rc >= 0) return true;
    if ((rc != PCRE2_ERROR_DFA_WSSIZE && rc != PCRE2_ERROR_DFA_RECURSE) ||
        scratch.workspace.size() >= (std::size_t{1} << 24)) {
      return false;
    }
    scratch.workspace.resize(scratch.workspace.size() * 4);
  }
}

namespace {

// How common a byte is in source code and prose; higher is more common.
int byte_rank(unsigned char b) {
  static constexpr std::string_view kLower = "etaoinsrhldcumfpgwybvkxjqz";
  static constexpr std::string_view kUpper = "ETAOINSRHLDCUMFPGWYBVKXJQZ";
  if (b == ' ' || b == '\n') return 255;
  if (b == '\t') return 240;
  if (auto i = kLower.find(static_cast<char>(b)); i != std::string_view::npos) {
    return 230 - 3 * static_cast<int>(i);
  }
  if (b == '_') return 225;
  if (std::string_view("();,*=/.-:{}<>#&'\"[]").find(static_cast<char>(b)) !=
      std::string_view::npos) {
    return 180;
  }
  if (b >= '0' && b <= '9') return b <= '1' ? 160 : 150;
  if (auto i = kUpper.find(static_cast<char>(b)); i != std::string_view::npos) {
    return 140 - 2 * static_cast<int>(i);
  }
  return b < 0x80 ? 60 : 40;
}

using Bytes16 = unsigned char __attribute__((vector_size(16)));
using Mask16 = signed char __attribute__((vector_size(16)));
using Words2 = std::uint64_t __attribute__((vector_size(16)));

bool any(Mask16 m) {
  Words2 w = reinterpret_cast<Words2>(m);
  return (w[0] | w[1]) != 0;
}

Bytes16 load16(const char* p) {
  Bytes16 v;
  std::memcpy(&v, p, 16);
  return v;
}

// Checks the starts at `p` whose mask bytes are set (0xFF); returns the
// first that holds the needle, counting the others in *false_hits.
[[gnu::noinline]] const char* check_hits(const char* p, Mask16 mask, std::string_view needle,
                                         std::size_t* false_hits) {
  Words2 words = reinterpret_cast<Words2>(mask);
  for (int w = 0; w < 2; ++w) {
    for (std::uint64_t bits = words[w]; bits != 0;) {
      int bit = std::countr_zero(bits);
      bits &= ~(std::uint64_t{0xFF} << bit);
      const char* at = p + w * 8 + bit / 8;
      if (std::memcmp(at, needle.data(), needle.size()) == 0) return at;
      ++*false_hits;
    }
  }
  return nullptr;
}

}  // namespace

TextFinder::TextFinder(std::string needle) : needle_(std::move(needle)) {
  auto rank = [&](std::size_t i) { return byte_rank(static_cast<unsigned char>(needle_[i])); };
  for (std::size_t i = 1; i < needle_.size(); ++i) {
    if (rank(i) < rank(rare1_)) rare1_ = i;
  }
  rare2_ = rare1_ == 0 ? needle_.size() - 1 : 0;
  for (std::size_t i = 0; i < needle_.size(); ++i) {
    if (i != rare1_ && rank(i) < rank(rare2_)) rare2_ = i;
  }
}

const char* TextFinder::find(const char* begin, const char* end) const {
  const std::size_t m = needle_.size();
  if (static_cast<std::size_t>(end - begin) < m) return nullptr;
  if (m == 1) return static_cast<const char*>(std::memchr(begin, needle_[0], end - begin));
  const char* last = end - m;  // the last possible start
  const char* p = begin;
  const auto c1 = static_cast<unsigned char>(needle_[rare1_]);
  const auto c2 = static_cast<unsigned char>(needle_[rare2_]);
  const Bytes16 v1 = c1 - Bytes16{};
  const Bytes16 v2 = c2 - Bytes16{};
  std::size_t false_hits = 0;
  // Blocks of thirty-two starts; every load stays inside [begin, end).
  for (; last - p >= 31; p += 32) {
    Mask16 lo = (load16(p + rare1_) == v1) & (load16(p + rare2_) == v2);
    Mask16 hi = (load16(p + 16 + rare1_) == v1) & (load16(p + 16 + rare2_) == v2);
    if (!any(lo | hi)) continue;
    if (const char* at = check_hits(p, lo, needle_, &false_hits)) return at;
    if (const char* at = check_hits(p + 16, hi, needle_, &false_hits)) return at;
    if (false_hits > 64 && false_hits * 64 > static_cast<std::size_t>(p - begin)) {
      return static_cast<const char*>(memmem(p + 32, end - p - 32, needle_.data(), m));
    }
  }
  for (; p <= last; ++p) {
    if (static_cast<unsigned char>(p[rare1_]) == c1 &&
        static_cast<unsigned char>(p[rare2_]) == c2 && std::memcmp(p, needle_.data(), m) == 0) {
      return p;
    }
  }
  return nullptr;
}

}  // namespace tovra
