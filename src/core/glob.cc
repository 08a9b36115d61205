#include "core/glob.h"

#include <algorithm>
#include <cstring>

#include "core/utf8.h"

namespace tovra {
namespace {

// Alternations expand into at most this many plain alternatives for the
// fast matcher; beyond it the general matcher serves the pattern alone.
constexpr std::size_t kMaxAlternatives = 16;

// Decodes the code point at text[i]; an ill-formed byte reads as U+FFFD
// and is consumed alone.
char32_t decode(std::string_view text, std::size_t i, std::size_t* len) {
  auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) {
    *len = 1;
    return b;
  }
  std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > text.size() || !is_valid_utf8(text.substr(i, n))) {
    *len = 1;
    return 0xFFFD;
  }
  char32_t c = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k)
    c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  *len = n;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

bool Glob::Class::contains(char32_t c) const {
  bool in = false;
  for (const auto& [lo, hi] : ranges) {
    if (c >= lo && c <= hi) {
      in = true;
      break;
    }
  }
  return in != negated;
}

// Parses a pattern into parts (a plain run of atoms, or an alternation of
// such runs) and derives both matchers from them.
class GlobBuilder {
 public:
  explicit GlobBuilder(std::string_view pattern) : pattern_(pattern) {}

  Result<Glob> build() {
    if (auto err = parse(); !err.empty()) {
      return fail("error parsing glob '" + std::string(pattern_) + "': " + err);
    }
    glob_.never_ = has_slash_;
    compile_program();
    expand();
    return std::move(glob_);
  }

 private:
  using Atom = Glob::Atom;
  using Run = std::vector<Atom>;
  struct Part {
    bool alt = false;
    std::vector<Run> branches;
  };

  bool at_end() const { return pos_ >= pattern_.size(); }

  void push(Atom atom) {
    if (!in_alt_ && (parts_.empty() || parts_.back().alt)) parts_.push_back(Part{false, {Run{}}});
    parts_.back().branches.back().push_back(atom);
  }

  std::string parse() {
    while (!at_end()) {
      std::size_t start = pos_;
      std::size_t len;
      char32_t c = decode(pattern_, pos_, &len);
      pos_ += len;
      switch (c) {
        case '*':
          if (!parse_star(start)) return "invalid use of **; must be one path component";
          break;
        case '?':
          push({Atom::kAny});
          break;
        case '[':
          if (auto err = parse_class(); !err.empty()) return err;
          break;
        case '{':
          if (in_alt_) return "nested alternate groups are not allowed";
          parts_.push_back(Part{true, {Run{}}});
          in_alt_ = true;
          break;
        case '}':
          if (!in_alt_)
            return "unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)";
          in_alt_ = false;
          break;
        case ',':
          if (in_alt_) {
            parts_.back().branches.emplace_back();
          } else {
            push({Atom::kLiteral, ','});
          }
          break;
        case '\\':
          if (at_end()) return "dangling '\\'";
          c = decode(pattern_, pos_, &len);
          pos_ += len;
          [[fallthrough]];
        default:
          if (c == '/') has_slash_ = true;
          push({Atom::kLiteral, c});
      }
    }
    if (in_alt_) return "unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)";
    return {};
  }

  // Called after the "*" at `start`. A second "*" makes "**", which must be
  // a whole path component; a leading "**/" is dropped, since "**" also
  // stands for no directory at all. Returns false for a misplaced "**".
  bool parse_star(std::size_t start) {
    if (at_end() || pattern_[pos_] != '*') {
      push({Atom::kStar});
      return true;
    }
    ++pos_;
    bool component_start = start == 0 || pattern_[start - 1] == '/';
    bool component_end = at_end() || pattern_[pos_] == '/';
    if (!component_start || !component_end) return false;
    if (start == 0 && !at_end()) {
      ++pos_;  // the "/"
      return true;
    }
    push({Atom::kStar});
    return true;
  }

  std::string parse_class() {
    Glob::Class cls;
    if (!at_end() && (pattern_[pos_] == '!' || pattern_[pos_] == '^')) {
      cls.negated = true;
      ++pos_;
    }
    for (bool first = true;; first = false) {
      if (at_end()) return "unclosed character class; missing ']'";
      std::size_t len;
      char32_t lo = decode(pattern_, pos_, &len);
      pos_ += len;
      if (lo == ']' && !first) break;
      char32_t hi = lo;
      if (pos_ + 1 < pattern_.size() && pattern_[pos_] == '-' && pattern_[pos_ + 1] != ']') {
        ++pos_;
        hi = decode(pattern_, pos_, &len);
        pos_ += len;
        if (lo > hi) {
          std::string desc = "invalid range; '";
          append_utf8(desc, lo);
          desc += "' > '";
          append_utf8(desc, hi);
          desc += "'";
          return desc;
        }
      }
      if (lo == '/' || hi == '/') has_slash_ = true;
      cls.ranges.emplace_back(lo, hi);
    }
    glob_.classes_.push_back(std::move(cls));
    push({Atom::kClass, 0, static_cast<std::uint32_t>(glob_.classes_.size() - 1)});
    return {};
  }

  void emit_run(const Run& run) {
    static constexpr Glob::Inst::Op kOps[] = {Glob::Inst::kChar, Glob::Inst::kAny,
                                              Glob::Inst::kClass, Glob::Inst::kStar};
    for (const auto& a : run) glob_.program_.push_back({kOps[a.kind], a.ch, a.cls});
  }

  // The general matcher: the parts in turn; an alternation forks to its
  // branches, each of which jumps to the end of the group.
  void compile_program() {
    auto& prog = glob_.program_;
    for (const auto& part : parts_) {
      if (!part.alt) {
        emit_run(part.branches[0]);
        continue;
      }
      auto split = static_cast<std::uint32_t>(glob_.splits_.size());
      prog.push_back({Glob::Inst::kSplit, 0, split});
      glob_.splits_.emplace_back();
      std::vector<std::size_t> jumps;
      for (const auto& branch : part.branches) {
        glob_.splits_[split].push_back(static_cast<std::uint32_t>(prog.size()));
        emit_run(branch);
        jumps.push_back(prog.size());
        prog.push_back({Glob::Inst::kJump});
      }
      for (auto j : jumps) prog[j].arg = static_cast<std::uint32_t>(prog.size());
    }
    prog.push_back({Glob::Inst::kMatch});
  }

  // Expands the alternations into plain alternatives when there are few.
  void expand() {
    std::vector<Run> alts{Run{}};
    for (const auto& part : parts_) {
      if (alts.size() * part.branches.size() > kMaxAlternatives) return;
      std::vector<Run> grown;
      for (const auto& head : alts) {
        for (const auto& branch : part.branches) {
          Run r = head;
          r.insert(r.end(), branch.begin(), branch.end());
          grown.push_back(std::move(r));
        }
      }
      alts = std::move(grown);
    }
    for (const auto& run : alts) glob_.sequences_.push_back(to_sequence(run));
    glob_.use_fast_ = true;
  }

  // Splits a run at its stars; runs of stars count as one.
  static Glob::Sequence to_sequence(const Run& run) {
    Glob::Sequence seq;
    seq.segments.emplace_back();
    for (const auto& a : run) {
      if (a.kind == Atom::kStar) {
        if (!seq.starred || !seq.segments.back().atoms.empty()) seq.segments.emplace_back();
        seq.starred = true;
        continue;
      }
      auto& seg = seq.segments.back();
      seg.atoms.push_back(a);
      if (a.kind == Atom::kLiteral) {
        append_utf8(seg.literal, a.ch);
      } else {
        seg.is_literal = false;
      }
    }
    return seq;
  }

  std::string_view pattern_;
  std::size_t pos_ = 0;
  bool in_alt_ = false;
  bool has_slash_ = false;
  std::vector<Part> parts_;
  Glob glob_;
};

Result<Glob> Glob::compile(std::string_view pattern) { return GlobBuilder(pattern).build(); }

bool Glob::matches(std::string_view name) const {
  if (never_) return false;
  if (is_valid_utf8(name)) return matches_text(name);
  return matches_text(utf8_lossy(name));
}

bool Glob::matches_reference(std::string_view name) const {
  if (never_) return false;
  if (is_valid_utf8(name)) return run_program(name);
  return run_program(utf8_lossy(name));
}

bool Glob::matches_text(std::string_view name) const {
  if (!use_fast_) return run_program(name);
  for (const auto& seq : sequences_) {
    if (match_sequence(seq, name)) return true;
  }
  return false;
}

// Leftmost placement of each middle segment is optimal because every
// segment has a fixed width in characters, so only the first and last
// segments are anchored and the rest are found in order.
bool Glob::match_sequence(const Sequence& seq, std::string_view name) const {
  std::size_t pos = 0;
  if (!match_segment_at(seq.segments.front(), name, &pos)) return false;
  if (!seq.starred) return pos == name.size();

  const Segment& tail = seq.segments.back();
  std::size_t tail_start = name.size();
  if (tail.is_literal) {
    if (name.size() - pos < tail.literal.size()) return false;
    tail_start = name.size() - tail.literal.size();
    if (name.compare(tail_start, std::string_view::npos, tail.literal) != 0) return false;
  } else {
    for (std::size_t k = 0; k < tail.atoms.size(); ++k) {
      if (tail_start == 0) return false;
      do {
        --tail_start;
      } while (tail_start > 0 && (static_cast<unsigned char>(name[tail_start]) & 0xC0) == 0x80);
    }
    if (tail_start < pos) return false;
    std::size_t end = tail_start;
    if (!match_segment_at(tail, name, &end) || end != name.size()) return false;
  }
  std::string_view window = name.substr(0, tail_start);
  for (std::size_t i = 1; i + 1 < seq.segments.size(); ++i) {
    if (!find_segment(seq.segments[i], window, &pos)) return false;
  }
  return true;
}

// Matches `seg` at *pos, advancing *pos past it.
bool Glob::match_segment_at(const Segment& seg, std::string_view name, std::size_t* pos) const {
  if (seg.is_literal) {
    if (name.size() - *pos < seg.literal.size() ||
        std::memcmp(name.data() + *pos, seg.literal.data(), seg.literal.size()) != 0) {
      return false;
    }
    *pos += seg.literal.size();
    return true;
  }
  std::size_t p = *pos;
  for (const auto& a : seg.atoms) {
    if (p >= name.size()) return false;
    std::size_t len;
    char32_t c = decode(name, p, &len);
    if ((a.kind == Atom::kLiteral && c != a.ch) ||
        (a.kind == Atom::kClass && !classes_[a.cls].contains(c))) {
      return false;
    }
    p += len;
  }
  *pos = p;
  return true;
}

// Finds the leftmost match of `seg` at or after *pos; *pos moves past it.
bool Glob::find_segment(const Segment& seg, std::string_view window, std::size_t* pos) const {
  if (seg.is_literal) {
    std::size_t at = window.find(seg.literal, *pos);
    if (at == std::string_view::npos) return false;
    *pos = at + seg.literal.size();
    return true;
  }
  for (std::size_t p = *pos; p < window.size();) {
    std::size_t q = p;
    if (match_segment_at(seg, window, &q)) {
      *pos = q;
      return true;
    }
    std::size_t len;
    decode(window, p, &len);
    p += len;
  }
  return false;
}

// Simulates the program over the name's characters, keeping the set of
// live instructions: time is linear in name length times pattern length.
bool Glob::run_program(std::string_view name) const {
  if (mark_.size() < program_.size()) mark_.assign(program_.size(), 0);
  current_.clear();
  add_thread(current_, next_generation(), 0);
  for (std::size_t i = 0; i < name.size() && !current_.empty();) {
    std::size_t len;
    char32_t c = decode(name, i, &len);
    i += len;
    next_.clear();
    std::uint32_t gen = next_generation();
    for (std::uint32_t pc : current_) {
      const Inst& inst = program_[pc];
      switch (inst.op) {
        case Inst::kChar:
          if (inst.ch == c) add_thread(next_, gen, pc + 1);
          break;
        case Inst::kAny:
          add_thread(next_, gen, pc + 1);
          break;
        case Inst::kClass:
          if (classes_[inst.arg].contains(c)) add_thread(next_, gen, pc + 1);
          break;
        case Inst::kStar:
          add_thread(next_, gen, pc);
          break;
        default:
          break;
      }
    }
    current_.swap(next_);
  }
  for (std::uint32_t pc : current_) {
    if (program_[pc].op == Inst::kMatch) return true;
  }
  return false;
}

std::uint32_t Glob::next_generation() const {
  if (++generation_ == 0) {
    std::fill(mark_.begin(), mark_.end(), 0);
    generation_ = 1;
  }
  return generation_;
}

// Adds `pc` and everything reachable from it without reading a character.
void Glob::add_thread(std::vector<std::uint32_t>& list, std::uint32_t gen, std::uint32_t pc) const {
  stack_.clear();
  stack_.push_back(pc);
  while (!stack_.empty()) {
    pc = stack_.back();
    stack_.pop_back();
    if (mark_[pc] == gen) continue;
    mark_[pc] = gen;
    const Inst& inst = program_[pc];
    switch (inst.op) {
      case Inst::kJump:
        stack_.push_back(inst.arg);
        break;
      case Inst::kSplit:
        for (auto it = splits_[inst.arg].rbegin(); it != splits_[inst.arg].rend(); ++it) {
          stack_.push_back(*it);
        }
        break;
      case Inst::kStar:
        list.push_back(pc);
        stack_.push_back(pc + 1);
        break;
      default:
        list.push_back(pc);
    }
  }
}

}  // namespace tovra
