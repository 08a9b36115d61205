#pragma once

// Glob patterns for file names, as used by "find_files" and the include
// filter of "search_in_files". A pattern is compiled once per request and
// then tested against many names.
//
// Syntax: "*" any run of characters, "?" one character, "[...]" a class
// with ranges ("a-z"), negated by a leading "!" or "^" (a "]" right after
// the "[" or the negation is a member, and so is a "-" at either end; a
// backslash inside a class is an ordinary member), "{a,b}" alternatives
// (not nested), a backslash takes the next character literally, and "**"
// only as a whole path component. Names hold no "/", so a pattern with a
// "/" anywhere but right after a leading "**" matches nothing, and a
// leading "**/" is dropped. Matching is case-sensitive and covers the
// whole name, character by character (UTF-8 code points).
//
// compile() fails with "error parsing glob '<pattern>': <description>".
//
// Threading: a Glob keeps scratch space for its general matcher, so one
// instance is used by one thread at a time; copies are independent.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tovra {

class Glob {
 public:
  static Result<Glob> compile(std::string_view pattern);

  // True when the whole of `name` matches. `name` is taken as UTF-8 with
  // U+FFFD in place of invalid sequences, as file names are reported.
  bool matches(std::string_view name) const;

  // The same answer from the general matcher alone; the fast paths are
  // checked against it in tests and fuzzing.
  bool matches_reference(std::string_view name) const;

  // One element of a pattern, alternation aside.
  struct Atom {
    enum Kind : std::uint8_t { kLiteral, kAny, kClass, kStar };
    Kind kind;
    char32_t ch = 0;        // kLiteral
    std::uint32_t cls = 0;  // kClass: index into classes_
  };

  struct Class {
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
    bool contains(char32_t c) const;
  };

 private:
  // A run of single-character atoms between two stars.
  struct Segment {
    std::vector<Atom> atoms;
    std::string literal;  // UTF-8 of the atoms when all are literals
    bool is_literal = true;
  };
  // One alternative with no alternation left: segments joined by stars.
  // With no star the single segment must cover the whole name.
  struct Sequence {
    std::vector<Segment> segments;
    bool starred = false;
  };
  // Pike-style program for the general matcher.
  struct Inst {
    enum Op : std::uint8_t { kChar, kAny, kClass, kStar, kSplit, kJump, kMatch };
    Op op;
    char32_t ch = 0;
    std::uint32_t arg = 0;  // class index, jump target or index into splits_
  };

  bool matches_text(std::string_view name) const;
  bool match_sequence(const Sequence& seq, std::string_view name) const;
  bool match_segment_at(const Segment& seg, std::string_view name, std::size_t* pos) const;
  bool find_segment(const Segment& seg, std::string_view name, std::size_t* pos) const;
  bool run_program(std::string_view name) const;
  void add_thread(std::vector<std::uint32_t>& list, std::uint32_t gen, std::uint32_t pc) const;
  std::uint32_t next_generation() const;

  friend class GlobBuilder;

  bool never_ = false;     // a "/" that no name can hold
  bool use_fast_ = false;  // sequences_ holds every alternative
  std::vector<Sequence> sequences_;
  std::vector<Class> classes_;
  std::vector<Inst> program_;
  std::vector<std::vector<std::uint32_t>> splits_;

  // Scratch for run_program.
  mutable std::vector<std::uint32_t> current_, next_, stack_, mark_;
  mutable std::uint32_t generation_ = 0;
};

}  // namespace tovra
