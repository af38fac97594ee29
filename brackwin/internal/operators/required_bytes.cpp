#include "brackwin/internal/operators/required_bytes.h"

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

ByteSet Range(int lo, int hi) {
  ByteSet s;
  for (int c = std::max(lo, 0); c <= std::min(hi, 127); ++c) s.set(c);
  return s;
}

// How often a byte shows up in ordinary values: letters, digits and the
// usual separators are cheap to find, other punctuation is rare.
int Score(const ByteSet& s) {
  static const ByteSet kAlnum = Range('0', '9') | Range('A', 'Z') | Range('a', 'z');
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

ByteSet Digits() { return Range('0', '9'); }
ByteSet Spaces() {  // RE2's \s: [\t\n\f\r ]
  ByteSet s;
  for (char c : {'\t', '\n', '\f', '\r', ' '}) s.set(static_cast<unsigned char>(c));
  return s;
}
ByteSet Word() { return Range('0', '9') | Range('A', 'Z') | Range('a', 'z') | Range('_', '_'); }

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

  // {n}, {n,} or {n,m} at i_: consumes it and returns n; otherwise leaves
  // i_ alone (RE2 then reads the brace as a literal).
  std::optional<long> Counted() {
    size_t j = i_ + 1;
    auto digits = [&](long* v) {
      size_t start = j;
      *v = 0;
      while (j < p_.size() && std::isdigit(static_cast<unsigned char>(p_[j])) && j - start < 6) {
        *v = *v * 10 + (p_[j] - '0');
        ++j;
      }
      return j > start;
    };
    long lo = 0, hi = 0;
    if (!digits(&lo)) return std::nullopt;
    if (j < p_.size() && p_[j] == ',') {
      ++j;
      digits(&hi);
    }
    if (j >= p_.size() || p_[j] != '}') return std::nullopt;
    i_ = j + 1;
    return lo;
  }

  // Code point of a UTF-8 sequence at i_ (the pattern compiled, so it is
  // valid); advances past it.
  long Rune() {
    const auto b0 = static_cast<unsigned char>(p_[i_]);
    size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    long v = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (size_t k = 1; k < len && i_ + k < p_.size(); ++k) {
      v = (v << 6) | (static_cast<unsigned char>(p_[i_ + k]) & 0x3F);
    }
    i_ = std::min(p_.size(), i_ + len);
    return v;
  }

  // An escape at i_ (the backslash). Sets `set` for a class escape (\d
  // ...) or `rune` for one character; `empty_width` for \b \B \A \z.
  // False for anything not understood.
  bool Escape(bool in_class, ByteSet* set, long* rune, bool* empty_width) {
    ++i_;
    if (AtEnd()) return false;
    const char c = p_[i_++];
    *rune = -1;
    *empty_width = false;
    switch (c) {
      case 'd': *set = Digits(); return true;
      case 'D': *set = ~Digits(); wide_ = true; return true;
      case 's': *set = Spaces(); return true;
      case 'S': *set = ~Spaces(); wide_ = true; return true;
      case 'w': *set = Word(); return true;
      case 'W': *set = ~Word(); wide_ = true; return true;
      case 'n': *rune = '\n'; return true;
      case 'r': *rune = '\r'; return true;
      case 't': *rune = '\t'; return true;
      case 'f': *rune = '\f'; return true;
      case 'v': *rune = '\v'; return true;
      case 'a': *rune = '\a'; return true;
      case 'b': case 'B': case 'A': case 'z':
        if (in_class) return false;
        *empty_width = true;
        return true;
      case 'x': {
        auto hex = [](char h) {
          if (h >= '0' && h <= '9') return h - '0';
          if (h >= 'a' && h <= 'f') return h - 'a' + 10;
          if (h >= 'A' && h <= 'F') return h - 'A' + 10;
          return -1;
        };
        long v = 0;
        if (!AtEnd() && Peek() == '{') {
          ++i_;
          size_t n = 0;
          while (!AtEnd() && Peek() != '}') {
            int h = hex(Peek());
            if (h < 0 || ++n > 8) return false;
            v = v * 16 + h;
            ++i_;
          }
          if (AtEnd() || n == 0) return false;
          ++i_;
        } else {
          if (i_ + 2 > p_.size() || hex(p_[i_]) < 0 || hex(p_[i_ + 1]) < 0) return false;
          v = hex(p_[i_]) * 16 + hex(p_[i_ + 1]);
          i_ += 2;
        }
        *rune = v;
        return true;
      }
      default:
        // Escaped punctuation stands for itself; other letters and digits
        // (octal, \p, \Q, \C ...) are not read here.
        if (static_cast<unsigned char>(c) < 0x80 && std::ispunct(static_cast<unsigned char>(c))) {
          *rune = static_cast<unsigned char>(c);
          return true;
        }
        return false;
    }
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
        if (!Escape(false, &set, &rune, &empty)) return std::nullopt;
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
    ++i_;  // '['
    bool negated = false;
    if (!AtEnd() && Peek() == '^') {
      negated = true;
      ++i_;
    }
    ByteSet members;
    bool first = true;
    for (;;) {
      if (AtEnd()) return std::nullopt;
      if (Peek() == ']' && !first) {
        ++i_;
        break;
      }
      first = false;
      if (Peek() == '[' && i_ + 1 < p_.size() && p_[i_ + 1] == ':') return std::nullopt;
      long lo = -1;
      if (!Member(&members, &lo)) return std::nullopt;
      if (lo < 0) continue;  // a class escape: no range
      // A range lo-hi, unless '-' is the last character before ']'.
      if (i_ + 1 < p_.size() && Peek() == '-' && p_[i_ + 1] != ']') {
        ++i_;
        long hi = -1;
        ByteSet ignored;
        if (!Member(&ignored, &hi) || hi < lo) return std::nullopt;
        members |= Range(static_cast<int>(lo), static_cast<int>(std::min(hi, 127L)));
        if (hi >= 0x80) wide_ = true;
      } else if (lo < 0x80) {
        members.set(static_cast<size_t>(lo));
      } else {
        wide_ = true;
      }
    }
    // Complement what is written, then fold: a superset of the true class
    // with or without case-insensitive matching.
    if (negated) {
      members = ~members;
      wide_ = true;
    }
    return Folded(members);
  }

  // One class member at i_: a class escape goes into `members` (lo stays
  // -1); a single character is returned in `lo`.
  bool Member(ByteSet* members, long* lo) {
    if (Peek() == '\\') {
      ByteSet set;
      bool empty = false;
      if (!Escape(true, &set, lo, &empty)) return false;
      if (*lo < 0) *members |= set;
      return true;
    }
    *lo = Rune();
    return true;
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
