#pragma once

// The regular expressions of "search_in_files": the request's Perl-like
// dialect carried out by RE2.
//
// RE2's own \d \w \s (and their negations, also inside classes) cover
// ASCII only, so the pattern is rewritten first: \d becomes \p{Nd}, \w
// letters, marks, decimal digits and connector punctuation, \s the
// Unicode White_Space set; (?<name>...) becomes RE2's (?P<name>...) and
// \Q...\E works inside classes too. What still differs from the dialect:
// \w leaves out letter numbers (U+2160...), the joiners U+200C and U+200D
// and the circled letters; \W inside a class misses unassigned code points;
// [[:alpha:]] and friends are ASCII, as in the dialect. The (?x) flag is
// not supported (RE2 reports it).
//
// \b and \B follow that Unicode \w. RE2 has no look-around, so a pattern
// holding them is checked by RE2 and searched by RE2 with the boundaries
// left out, and each candidate line is then decided by PCRE2's
// automaton matcher (no backtracking, so still no pathological patterns)
// with the boundaries written as look-around over \w.
//
// A LineRegex is compiled once per request and is then read-only: any
// number of threads may use one.

#include <re2/re2.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

struct pcre2_real_code_8;  // a compiled PCRE2 pattern

namespace tovra {

// The RE2 forms of one request pattern.
struct RegexPlan {
  // Exact meaning, for one line at a time (no line terminator inside).
  std::string line;
  // For a whole buffer of lines: every line that `line` matches holds a
  // match of this one that starts inside it (or on its terminator); it may
  // also match where no line does. ^ $ \A \z are anchored at line ends,
  // and a CR before the LF is allowed before $.
  std::string buffer;
  // The text to look for, when the pattern is nothing but a literal that
  // may occur in a line.
  std::optional<std::string> literal;
  // Otherwise, text that every match holds (may be empty).
  std::string required;
  // When the pattern holds \b or \B: the exact line form for PCRE2, with
  // the boundaries written out. `line` then only checks the syntax.
  std::optional<std::string> bounded_line;
};

RegexPlan plan_regex(std::string_view pattern);

// Finds a fixed text in a buffer. Two of its rarest bytes (by a table of
// what is common in source and prose) are compared at sixteen positions at
// once and each hit is checked in full; when hits turn out mostly false it
// leaves the rest to memmem, which is linear in every case.
class TextFinder {
 public:
  explicit TextFinder(std::string needle);

  // First occurrence in [begin, end), or nullptr. The needle is not empty.
  const char* find(const char* begin, const char* end) const;

 private:
  std::string needle_;
  std::size_t rare1_ = 0;  // offsets of the two rarest bytes
  std::size_t rare2_ = 0;
};

class LineRegex {
 public:
  // Fails with "invalid regex: <RE2's description>".
  static Result<std::unique_ptr<LineRegex>> compile(std::string_view pattern);

  // Position of the first candidate at or after `from` in `text` (complete
  // lines, `from` at a line start), or npos. Every line that matches holds
  // a candidate; the line holding a candidate still has to pass
  // matches_line unless exact() is true. With `use_prefilter` a text that
  // every match holds is looked for first, where the pattern has one:
  // fast when it is rare, wasteful when it is common.
  std::size_t find_candidate(std::string_view text, std::size_t from,
                             bool use_prefilter = true) const;

  bool exact() const { return exact_; }
  bool has_prefilter() const { return !exact_ && finder_ != nullptr; }
  bool matches_line(std::string_view line) const;

 private:
  LineRegex() = default;
  bool matches_bounded(std::string_view line) const;

  bool exact_ = false;                  // a candidate is a match
  std::unique_ptr<TextFinder> finder_;  // the literal, or the required text
  std::unique_ptr<RE2> line_;
  std::unique_ptr<RE2> buffer_;
  struct CodeFree {
    void operator()(pcre2_real_code_8* c) const;
  };
  std::unique_ptr<pcre2_real_code_8, CodeFree> bounded_;  // the exact line form with \b \B
};

}  // namespace tovra
