// An RE2 pattern read as if some bytes could not occur in the text.
//
// Attack signatures let a few punctuation bytes stand almost anywhere
// (quotes, brackets, backslashes and `$` between the letters of a shell
// command are all skipped by a shell), so the literals a match needs are
// single letters and tell nothing. A text without any of those bytes can
// only match through the branches that do without them: there the
// expression is made of its plain words, whose literals are long. A
// pre-filter may then let through every text that holds one of the bytes
// and ask the literals of the restricted expression of all others.
//
// The restriction drops every branch, character and class member that
// needs one of the bytes; a piece that may repeat zero times matches the
// empty string instead. Any syntax it does not understand yields nothing,
// as ReadRequiredBytes does, so the caller keeps its plain pre-filter.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brackwin/internal/operators/required_bytes.h"

namespace brackwin::operators {

struct RestrictedPattern {
  // True when no text free of the excluded bytes holds a match.
  bool never = false;
  // Otherwise an RE2 pattern that matches in every such text where
  // `pattern` does (and perhaps in a few more: `.` may stand for a
  // newline). Capturing groups become plain ones.
  std::string pattern;
  // Clauses of folded atoms: every text free of the excluded bytes in
  // which `pattern` matches holds an atom of each, where an atom with a
  // byte >= 0x80 stands for any such byte (as LiteralPrefilter reads
  // them), and case folding is ASCII folding. They
  // come from the finite sets of words the pattern spells out, cut where
  // the sets grow too large, which RE2's own analysis gives up on much
  // sooner; a short word is kept with the bytes that may follow it.
  std::vector<std::vector<std::string>> clauses;
};

// `excluded` may hold ASCII punctuation and control bytes only (no
// letters, digits, '_' or white space: those would meet case folding and
// the Perl classes). Nothing when the pattern holds syntax not understood
// or `excluded` breaks that rule.
std::optional<RestrictedPattern> RestrictPattern(std::string_view pattern, const ByteSet& excluded);

// A rough share of ordinary texts that hold a folded atom, or some atom of
// a clause, only to rank clauses: the odds fall with each byte after the
// first, faster for punctuation than for letters and digits.
double AtomOdds(std::string_view atom);
double ClauseOdds(const std::vector<std::string>& clause);

}  // namespace brackwin::operators
