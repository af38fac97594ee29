#include "brackwin/internal/operators/required_bytes.h"

#include "brackwin/internal/operators/pattern_syntax.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace brackwin::operators {
namespace {

// A clause with more bytes than this passes nearly every text; it is not
// worth its automaton states.
constexpr size_t kMaxClauseBytes = 40;
// Clauses carried per sub-expression.
constexpr size_t kCarried = 4;
// Nesting beyond this is not analysed (the pattern simply goes unfiltered).
constexpr int kMaxDepth = 200;

using pattern_syntax::AsciiRange;

// How often a byte shows up in ordinary values: letters, digits and the
// usual separators are cheap to find, other punctuation is rare.
int Score(const ByteSet& s) {
  static const ByteSet kAlnum = AsciiRange('0', '9') | AsciiRange('A', 'Z') | AsciiRange('a', 'z');
  static const ByteSet kSeparators = [] {
    ByteSet b;
    for (char c : {' ', '-', '_', '.', '/', '=', ','}) b.set(static_cast<unsigned char>(c));
    return b;
  }();
  const size_t alnum = (s & kAlnum).count(), sep = (s & kSeparators).count();
  return static_cast<int>(16 * alnum + 8 * sep + (s.count() - alnum - sep));
}

// Letters in both cases: (?i) and Unicode folding never pair an ASCII
// letter with another ASCII byte, so this covers every flag setting.
ByteSet Folded(ByteSet s) {
  for (int c = 'a'; c <= 'z'; ++c) {
    if (s[c] || s[c - 32]) {
      s.set(c);
      s.set(c - 32);
    }
  }
  return s;
}


// What a sub-expression guarantees: every clause holds for each text it
// matches, and each such text is at least min_len bytes long. No clauses:
// nothing is known of its bytes.
struct Info {
  std::vector<ByteSet> clauses;
  size_t min_len = 0;
};

// Lengths stop growing here (a bound, not a count).
constexpr size_t kLengthCap = size_t(1) << 20;
size_t AddLen(size_t a, size_t b) { return std::min(kLengthCap, a + b); }
size_t MulLen(size_t a, size_t n) { return n == 0 ? 0 : std::min(kLengthCap, a * std::min(n, kLengthCap)); }

// One character that holds none of the ASCII bytes: at least one byte.
Info AnyChar() { return Info{{}, 1}; }

void Keep(std::vector<ByteSet>* clauses) {
  // Useless clauses out, the most selective first, no duplicates.
  std::vector<std::pair<int, const ByteSet*>> ranked;
  ranked.reserve(clauses->size());
  for (const auto& c : *clauses) {
    if (c.none() || c.count() > kMaxClauseBytes) continue;
    ranked.emplace_back(Score(c), &c);
  }
  // Ties keep the clauses' order (their addresses rise with it). A plain
  // sort: the stable one's scratch buffer trips AddressSanitizer's
  // new/free pairing check with this standard library.
  std::sort(ranked.begin(), ranked.end());
  std::vector<ByteSet> out;
  for (const auto& [score, c] : ranked) {
    if (std::find(out.begin(), out.end(), *c) == out.end()) out.push_back(*c);
    if (out.size() == kCarried) break;
  }
  *clauses = std::move(out);
}

// One character of the set; `wide` when it may also be a non-ASCII one,
// which then meets no clause of bytes.
Info OneChar(const ByteSet& s, bool wide = false) {
  Info info;
  info.min_len = 1;
  const ByteSet f = Folded(s);
  if (!wide && f.any() && f.count() <= kMaxClauseBytes) info.clauses.push_back(f);
  return info;
}

class Reader {
 public:
  explicit Reader(std::string_view p) : p_(p) {}

  std::optional<Info> Pattern() {
    auto info = Alternation(0);
    if (!info || i_ != p_.size()) return std::nullopt;
    return info;
  }

 private:
  bool AtEnd() const { return i_ >= p_.size(); }
  char Peek() const { return p_[i_]; }

  std::optional<Info> Alternation(int depth) {
    if (depth > kMaxDepth) return std::nullopt;
    std::vector<Info> branches;
    for (;;) {
      auto b = Concatenation(depth);
      if (!b) return std::nullopt;
      branches.push_back(std::move(*b));
      if (AtEnd() || Peek() != '|') break;
      ++i_;
    }
    if (branches.size() == 1) return branches[0];
    // A match of the alternation is a match of one branch: the union of
    // one clause per branch holds; a branch without clauses voids it.
    Info info;
    info.min_len = kLengthCap;
    for (const auto& b : branches) info.min_len = std::min(info.min_len, b.min_len);
    ByteSet u;
    for (const auto& b : branches) {
      if (b.clauses.empty()) return info;
      u |= b.clauses[0];
    }
    info.clauses.push_back(u);
    Keep(&info.clauses);
    return info;
  }

  std::optional<Info> Concatenation(int depth) {
    Info info;
    while (!AtEnd() && Peek() != '|' && Peek() != ')') {
      auto piece = Repetition(depth);
      if (!piece) return std::nullopt;
      // Every piece is part of the match: all their clauses hold.
      info.min_len = AddLen(info.min_len, piece->min_len);
      info.clauses.insert(info.clauses.end(), piece->clauses.begin(), piece->clauses.end());
      if (info.clauses.size() > 4 * kCarried) Keep(&info.clauses);
    }
    Keep(&info.clauses);
    return info;
  }

  std::optional<Info> Repetition(int depth) {
    auto atom = Atom(depth);
    if (!atom) return std::nullopt;
    for (;;) {
      if (AtEnd()) break;
      char c = Peek();
      if (c == '*' || c == '?') {
        ++i_;
        atom->clauses.clear();  // zero copies allowed
        atom->min_len = 0;
      } else if (c == '+') {
        ++i_;
      } else if (c == '{') {
        auto min = Counted();
        if (!min) break;  // a literal brace: the next atom
        if (*min == 0) atom->clauses.clear();
        atom->min_len = MulLen(atom->min_len, static_cast<size_t>(*min));
      } else {
        break;
      }
      if (!AtEnd() && Peek() == '?') ++i_;  // non-greedy
    }
    return atom;
  }

  std::optional<long> Counted() { return pattern_syntax::ReadCount(p_, &i_); }

  long Rune() { return pattern_syntax::ReadRune(p_, &i_); }

  // An escape at i_ (the backslash), outside a class. Sets `set` for a
  // class escape (\d ...) or `rune` for one character; `empty_width` for
  // \b \B \A \z. False for anything not understood.
  bool Escape(ByteSet* set, long* rune, bool* empty_width) {
    const auto e = pattern_syntax::ReadEscape(p_, &i_, /*in_class=*/false);
    if (!e) return false;
    *rune = e->rune;
    *empty_width = e->kind == pattern_syntax::Escape::Kind::kEmptyWidth;
    if (e->kind == pattern_syntax::Escape::Kind::kClass) {
      *set = pattern_syntax::ClassBytes(*e);
      if (e->negated) wide_ = true;
    }
    return true;
  }

  std::optional<Info> Atom(int depth) {
    const char c = Peek();
    switch (c) {
      case '(': return Group(depth);
      case '[': {
        wide_ = false;
        auto set = Class();
        if (!set) return std::nullopt;
        return OneChar(*set, wide_);
      }
      case '.':
        ++i_;
        return AnyChar();
      case '^':
      case '$':
        ++i_;
        return Info{};
      case '*': case '+': case '?':
        return std::nullopt;  // RE2 rejects these; do not guess
      case '\\': {
        ByteSet set;
        long rune = -1;
        bool empty = false;
        wide_ = false;
        if (!Escape(&set, &rune, &empty)) return std::nullopt;
        if (empty) return Info{};
        if (rune >= 0) {
          if (rune >= 0x80) return AnyChar();  // only non-ASCII text holds it
          set.reset();
          set.set(static_cast<size_t>(rune));
        }
        return OneChar(set, wide_);
      }
      default: {
        const long r = Rune();
        if (r >= 0x80) return AnyChar();
        ByteSet set;
        set.set(static_cast<size_t>(r));
        return OneChar(set);
      }
    }
  }

  std::optional<Info> Group(int depth) {
    ++i_;  // '('
    if (!AtEnd() && Peek() == '?') {
      ++i_;
      if (!AtEnd() && Peek() == 'P') {
        // (?P<name>...)
        ++i_;
        if (AtEnd() || Peek() != '<') return std::nullopt;
        while (!AtEnd() && Peek() != '>') ++i_;
        if (AtEnd()) return std::nullopt;
        ++i_;
      } else {
        // Flags: (?flags) alone or (?flags:...).
        while (!AtEnd() && std::string_view("imsU-").find(Peek()) != std::string_view::npos) ++i_;
        if (AtEnd()) return std::nullopt;
        if (Peek() == ')') {
          ++i_;
          return Info{};
        }
        if (Peek() != ':') return std::nullopt;
        ++i_;
      }
    }
    auto inner = Alternation(depth + 1);
    if (!inner || AtEnd() || Peek() != ')') return std::nullopt;
    ++i_;
    return inner;
  }

  // A bracketed class at i_: its ASCII members, folded. Sets wide_ when it
  // may match a non-ASCII character.
  std::optional<ByteSet> Class() {
    ByteSet members;
    const auto negated = pattern_syntax::ReadClass(
        p_, &i_,
        [&](const pattern_syntax::Escape& e) {
          members |= pattern_syntax::ClassBytes(e);
          if (e.negated) wide_ = true;
        },
        [&](long lo, long hi) {
          members |= AsciiRange(static_cast<int>(lo), static_cast<int>(std::min(hi, 127L)));
          if (hi >= 0x80) wide_ = true;
        });
    if (!negated) return std::nullopt;
    // Complement what is written, then fold: a superset of the true class
    // with or without case-insensitive matching.
    if (*negated) {
      members = ~members;
      wide_ = true;
    }
    return Folded(members);
  }

  std::string_view p_;
  size_t i_ = 0;
  bool wide_ = false;  // the class or escape just read may match a non-ASCII character
};

}  // namespace

RequiredBytes ReadRequiredBytes(std::string_view pattern, size_t max_clauses) {
  auto info = Reader(pattern).Pattern();
  if (!info) return {};
  RequiredBytes out{std::move(info->clauses), info->min_len};
  Keep(&out.clauses);
  if (out.clauses.size() > max_clauses) out.clauses.resize(max_clauses);
  return out;
}

}  // namespace brackwin::operators
