#include "brackwin/internal/operators/restricted_pattern.h"

#include "brackwin/internal/operators/literal_prefilter.h"
#include "brackwin/internal/operators/pattern_syntax.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>
#include <vector>

namespace brackwin::operators {
namespace {

// Nesting beyond this is not analysed.
constexpr int kMaxDepth = 200;
constexpr long kMaxRune = 0x10FFFF;
// What no text matches (RE2 reads an empty class as "no match").
constexpr std::string_view kNever = "[^\\x00-\\x{10FFFF}]";

// Bounds of the word sets.
constexpr size_t kMaxWords = 256;         // words in one finite set
constexpr size_t kMaxWordLength = 24;
constexpr size_t kMaxClassWords = 16;     // a class spelt out byte by byte
constexpr size_t kShortWord = 2;          // such words take the next bytes along
constexpr size_t kMaxClauseAtoms = 512;
constexpr size_t kMinCutAtom = 3;         // the shortest atom a long clause is cut to
constexpr size_t kKeptClauses = 8;

using Words = std::vector<std::string>;  // folded, sorted, distinct

void Normalise(Words* w) {
  std::sort(w->begin(), w->end());
  w->erase(std::unique(w->begin(), w->end()), w->end());
}

// What a sub-expression tells of the ASCII texts it matches: when `finite`,
// `words` is every one of them (folded); in any case each holds an atom of
// every clause.
struct Factors {
  bool finite = false;
  Words words;
  std::vector<Words> clauses;
};

Factors Exactly(Words w) {
  Normalise(&w);
  return Factors{true, std::move(w), {}};
}
Factors EmptyOnly() { return Exactly({std::string()}); }

size_t MaxLength(const Words& w) {
  size_t n = 0;
  for (const auto& s : w) n = std::max(n, s.size());
  return n;
}

// Drops the atoms that hold another atom of the clause: the shorter one
// is found wherever they are.
void Minimise(Words* clause) {
  Normalise(clause);
  std::sort(clause->begin(), clause->end(), [](const auto& a, const auto& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  Words kept;
  for (const auto& atom : *clause) {
    bool covered = false;
    for (const auto& k : kept) covered = covered || atom.find(k) != std::string::npos;
    if (!covered) kept.push_back(atom);
  }
  Normalise(&kept);
  *clause = std::move(kept);
}

// A clause with the empty atom, or none, says nothing.
bool Says(const Words& clause) {
  return !clause.empty() && clause.size() <= kMaxClauseAtoms &&
         std::none_of(clause.begin(), clause.end(), [](const std::string& a) { return a.empty(); });
}

// A clause of too many atoms cut to the longest prefixes that keep it
// within bounds: a text that holds an atom holds its prefixes, so the
// clause still holds, if less tightly (the command lists of the shell
// signatures spell out thousands of words, whose first few bytes still
// tell them from ordinary text). Unchanged when the cut would leave atoms
// shorter than kMinCutAtom.
Words Shortened(Words clause) {
  if (clause.size() <= kMaxClauseAtoms) return clause;
  // Sorted words give sorted prefixes: the distinct ones are counted by
  // comparing neighbours, with no copy and no sort for each length tried.
  Normalise(&clause);
  auto distinct = [&](size_t len) {
    size_t n = 1;
    for (size_t i = 1; i < clause.size(); ++i) {
      n += std::string_view(clause[i]).substr(0, len) != std::string_view(clause[i - 1]).substr(0, len);
    }
    return n;
  };
  // The number of distinct prefixes grows with their length: the longest
  // length that keeps them within bounds, by halving.
  size_t lo = kMinCutAtom, hi = MaxLength(clause);
  if (distinct(lo) > kMaxClauseAtoms) return clause;
  while (lo < hi) {
    const size_t mid = (lo + hi + 1) / 2;
    if (distinct(mid) <= kMaxClauseAtoms) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  Words out;
  out.reserve(clause.size());
  for (const auto& a : clause) {
    if (out.empty() || std::string_view(a).substr(0, lo) != out.back()) out.emplace_back(a.substr(0, lo));
  }
  return out;
}

void AddClause(Factors* f, Words clause) {
  if (std::any_of(clause.begin(), clause.end(), [](const std::string& a) { return a.empty(); })) return;
  clause = Shortened(std::move(clause));
  if (!Says(clause)) return;
  Minimise(&clause);
  if (std::find(f->clauses.begin(), f->clauses.end(), clause) == f->clauses.end()) {
    f->clauses.push_back(std::move(clause));
  }
}

// The words of `a` with, after each short one, every word of `b` (or, when
// `left`, the words of `b` with every word of `a` before each short one):
// every text of `a` then `b` holds one of them. Empty when too many.
Words Joined(const Words& a, const Words& b, bool left) {
  const Words& keep = left ? b : a;
  const Words& other = left ? a : b;
  Words out;
  for (const auto& w : keep) {
    if (w.size() > kShortWord) {
      out.push_back(w);
      continue;
    }
    for (const auto& o : other) {
      out.push_back(left ? o + w : w + o);
      if (out.size() > kMaxClauseAtoms) return {};
    }
  }
  return out;
}

// The clause of `f` that the fewest texts are thought to meet; null when
// it has none.
const Words* BestClause(const Factors& f) {
  const Words* best = nullptr;
  double odds = 2;
  if (f.finite && Says(f.words)) {
    best = &f.words;
    odds = ClauseOdds(f.words);
  }
  for (const auto& c : f.clauses) {
    const double o = ClauseOdds(c);
    if (o < odds) {
      best = &c;
      odds = o;
    }
  }
  return best;
}

// A sub-expression as rewritten: `dead` when it can match no text free of
// the excluded bytes; `empty` when it is nothing but the empty string (no
// assertion), so a repetition of it is dropped.
struct Piece {
  bool dead = false;
  bool empty = false;
  std::string text;
  Factors factors;
};

Piece Dead() { return Piece{true, false, {}, {}}; }
Piece Text(std::string text, Factors f, bool empty = false) {
  return Piece{false, empty, std::move(text), std::move(f)};
}

// One byte of a class, folded, for each ASCII member, and the atom that
// stands for any byte >= 0x80 when it has wider ones (`wide`); nothing is
// known when there are too many.
Factors ClassFactors(const ByteSet& ascii, bool wide) {
  Words w;
  if (wide) w.emplace_back(LiteralPrefilter::kAnyWide);
  for (int c = 0; c < 128; ++c) {
    if (!ascii[static_cast<size_t>(c)]) continue;
    const char f = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    w.emplace_back(1, f);
  }
  Normalise(&w);
  if (w.empty() || w.size() > kMaxClassWords) return {};
  return Exactly(std::move(w));
}

void AppendRune(std::string* out, long r) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\x{%lx}", static_cast<unsigned long>(r));
  out->append(buf);
}

// The members of a bracketed class, exactly (no case folding: RE2 folds
// the rewritten class as it folded the original).
struct Members {
  ByteSet ascii;
  std::vector<std::pair<long, long>> wide;  // ranges of code points >= 0x80

  void Add(long lo, long hi) {
    for (long c = lo; c <= hi && c < 0x80; ++c) ascii.set(static_cast<size_t>(c));
    if (hi >= 0x80) wide.emplace_back(lo < 0x80 ? 0x80 : lo, hi);
  }
  void AddSet(const ByteSet& s, bool with_wide) {
    ascii |= s;
    if (with_wide) wide.emplace_back(0x80, kMaxRune);
  }
};

using pattern_syntax::AsciiRange;
using pattern_syntax::SpaceSet;
using pattern_syntax::WordSet;

// `[...]` or `[^...]` of the given members, every one as a code point.
std::string ClassText(bool negated, const ByteSet& ascii, const std::vector<std::pair<long, long>>& wide) {
  std::string out = negated ? "[^" : "[";
  for (int c = 0; c < 128;) {
    if (!ascii[static_cast<size_t>(c)]) {
      ++c;
      continue;
    }
    int hi = c;
    while (hi + 1 < 128 && ascii[static_cast<size_t>(hi + 1)]) ++hi;
    AppendRune(&out, c);
    if (hi > c) {
      out.push_back('-');
      AppendRune(&out, hi);
    }
    c = hi + 1;
  }
  for (const auto& [lo, hi] : wide) {
    AppendRune(&out, lo);
    if (hi > lo) {
      out.push_back('-');
      AppendRune(&out, hi);
    }
  }
  out.push_back(']');
  return out;
}

class Rewriter {
 public:
  Rewriter(std::string_view p, const ByteSet& excluded) : p_(p), x_(excluded) {}

  std::optional<Piece> Pattern() {
    auto piece = Alternation(0);
    if (!piece || i_ != p_.size()) return std::nullopt;
    return piece;
  }

 private:
  bool AtEnd() const { return i_ >= p_.size(); }
  char Peek() const { return p_[i_]; }
  bool Excluded(long rune) const { return rune >= 0 && rune < 0x80 && x_[static_cast<size_t>(rune)]; }

  std::optional<Piece> Alternation(int depth) {
    if (depth > kMaxDepth) return std::nullopt;
    Piece out;
    bool live = false, first = true;
    std::vector<Factors> branches;
    for (;;) {
      std::string flags;
      auto b = Concatenation(depth, &flags);
      if (!b) return std::nullopt;
      if (!b->dead || !flags.empty()) {
        if (!first) out.text.push_back('|');
        first = false;
        // A dead branch still sets its flags for the branches after it.
        out.text += b->dead ? flags + std::string(kNever) : b->text;
        if (!b->dead) {
          out.empty = live ? out.empty && b->empty : b->empty;
          live = true;
          branches.push_back(std::move(b->factors));
        }
      }
      if (AtEnd() || Peek() != '|') break;
      ++i_;
    }
    if (!live) return Dead();
    if (branches.size() == 1) {
      out.factors = std::move(branches[0]);
      return out;
    }
    // All words together while they are few; else a match of one branch
    // holds an atom of that branch's best clause.
    Words all;
    bool finite = true;
    for (const auto& b : branches) {
      finite = finite && b.finite;
      if (finite) all.insert(all.end(), b.words.begin(), b.words.end());
    }
    Normalise(&all);
    if (finite && all.size() <= kMaxWords) {
      out.factors = Exactly(std::move(all));
      return out;
    }
    Words joint;
    for (const auto& b : branches) {
      const Words* c = BestClause(b);
      if (c == nullptr) return out;  // this branch says nothing
      joint.insert(joint.end(), c->begin(), c->end());
    }
    AddClause(&out.factors, std::move(joint));
    return out;
  }

  // `flags` collects the bare flag groups, "(?i)", read at this level.
  std::optional<Piece> Concatenation(int depth, std::string* flags) {
    Piece out;
    out.empty = true;
    std::vector<Factors> pieces;
    while (!AtEnd() && Peek() != '|' && Peek() != ')') {
      auto piece = Repetition(depth, flags);
      if (!piece) return std::nullopt;
      if (piece->dead) out.dead = true;
      out.empty = out.empty && piece->empty;
      out.text += piece->text;
      pieces.push_back(std::move(piece->factors));
    }
    if (out.dead) return Dead();
    out.factors = Concatenated(std::move(pieces));
    return out;
  }

  // Runs of finite pieces are multiplied out while the sets stay small;
  // where they would not, each side's words, and the short words of each
  // with the other's, become clauses.
  static Factors Concatenated(std::vector<Factors> pieces) {
    Factors out;
    Words run{std::string()};  // the words of the current run of finite pieces
    bool whole = true;         // the run is the whole concatenation so far
    auto close = [&](const Factors* next) {
      if (next != nullptr && next->finite) {
        AddClause(&out, Joined(run, next->words, false));
        AddClause(&out, Joined(run, next->words, true));
      }
      AddClause(&out, run);
    };
    for (auto& p : pieces) {
      for (auto& c : p.clauses) AddClause(&out, std::move(c));
      if (!p.finite) {
        close(nullptr);
        run = {std::string()};
        whole = false;
        continue;
      }
      if (run.size() * p.words.size() <= kMaxWords && MaxLength(run) + MaxLength(p.words) <= kMaxWordLength) {
        Words product;
        for (const auto& a : run) {
          for (const auto& b : p.words) product.push_back(a + b);
        }
        Normalise(&product);
        run = std::move(product);
        continue;
      }
      close(&p);
      run = p.words;
      whole = false;
    }
    if (whole) {
      out.finite = true;
      out.words = std::move(run);
    } else {
      close(nullptr);
    }
    return out;
  }

  std::optional<Piece> Repetition(int depth, std::string* flags) {
    const size_t start = i_;
    auto atom = Atom(depth);
    if (!atom) return std::nullopt;
    if (atom->empty && i_ - start >= 3 && p_.substr(start, 2) == "(?" && p_[i_ - 1] == ')' &&
        p_.substr(start, i_ - start).find(':') == std::string_view::npos) {
      *flags += p_.substr(start, i_ - start);
    }
    for (;;) {
      if (AtEnd()) break;
      const size_t q = i_;
      const char c = Peek();
      bool zero = false;
      if (c == '*' || c == '?') {
        ++i_;
        zero = true;
      } else if (c == '+') {
        ++i_;
      } else if (c == '{') {
        auto min = Counted();
        if (!min) break;  // a literal brace: the next atom
        zero = *min == 0;
      } else {
        break;
      }
      if (!AtEnd() && Peek() == '?') ++i_;  // non-greedy
      const std::string_view op = p_.substr(q, i_ - q);
      if (atom->dead) {
        if (zero) *atom = Text({}, EmptyOnly(), true);
        continue;
      }
      if (atom->empty) continue;
      atom->text += op;
      Factors& f = atom->factors;
      if (op == "{1}" || op == "{1,1}") continue;
      if (zero) {
        // `?` and {0,1} add the empty word; more copies tell nothing.
        const bool optional = op[0] == '?' || op.substr(0, 5) == "{0,1}";
        if (f.finite && optional) {
          f.words.emplace_back();
          Normalise(&f.words);
        } else {
          f = Factors{};
        }
      } else if (f.finite) {
        // One copy or more: a copy's words are in every match.
        Words w = std::move(f.words);
        f = Factors{};
        AddClause(&f, std::move(w));
      }
    }
    return atom;
  }

  std::optional<long> Counted() { return pattern_syntax::ReadCount(p_, &i_); }

  long Rune() { return pattern_syntax::ReadRune(p_, &i_); }

  // An escape at i_ (the backslash), outside a class. A class escape adds
  // to `m`; one character is returned in `rune`; `empty_width` for \b \B
  // \A \z.
  bool Escape(Members* m, long* rune, bool* empty_width) {
    const auto e = pattern_syntax::ReadEscape(p_, &i_, /*in_class=*/false);
    if (!e) return false;
    *rune = e->rune;
    *empty_width = e->kind == pattern_syntax::Escape::Kind::kEmptyWidth;
    if (e->kind == pattern_syntax::Escape::Kind::kClass) m->AddSet(pattern_syntax::ClassBytes(*e), e->negated);
    return true;
  }

  std::optional<Piece> Atom(int depth) {
    const size_t start = i_;
    auto verbatim = [&](Factors f) { return Text(std::string(p_.substr(start, i_ - start)), std::move(f)); };
    auto rune_factors = [](long r) {
      if (r >= 0x80) return Factors{};  // only in texts that are not ASCII
      ByteSet one;
      one.set(static_cast<size_t>(r));
      return ClassFactors(one, false);
    };
    switch (Peek()) {
      case '(': return Group(depth);
      case '[': return Class();
      case '.': {
        ++i_;
        if (x_.none()) return verbatim({});
        // Also a newline where `.` is not: more texts, never fewer.
        return Text(ClassText(true, x_, {}), {});
      }
      case '^':
      case '$':
        ++i_;
        return verbatim(EmptyOnly());
      case '*': case '+': case '?':
        return std::nullopt;
      case '\\': {
        Members m;
        long rune = -1;
        bool empty = false;
        if (!Escape(&m, &rune, &empty)) return std::nullopt;
        if (empty) return verbatim(EmptyOnly());
        if (rune >= 0) return Excluded(rune) ? Dead() : verbatim(rune_factors(rune));
        const ByteSet kept = m.ascii & ~x_;
        if ((m.ascii & x_).none()) return verbatim(ClassFactors(kept, !m.wide.empty()));
        return Text(ClassText(false, kept, m.wide), ClassFactors(kept, !m.wide.empty()));
      }
      default: {
        const long r = Rune();
        return Excluded(r) ? Dead() : verbatim(rune_factors(r));
      }
    }
  }

  std::optional<Piece> Group(int depth) {
    ++i_;  // '('
    std::string open = "(?:";
    if (!AtEnd() && Peek() == '?') {
      ++i_;
      if (!AtEnd() && Peek() == 'P') {
        ++i_;
        if (AtEnd() || Peek() != '<') return std::nullopt;
        while (!AtEnd() && Peek() != '>') ++i_;
        if (AtEnd()) return std::nullopt;
        ++i_;
      } else {
        const size_t flags = i_;
        while (!AtEnd() && std::string_view("imsU-").find(Peek()) != std::string_view::npos) ++i_;
        if (AtEnd()) return std::nullopt;
        if (Peek() == ')') {
          ++i_;
          return Text("(?" + std::string(p_.substr(flags, i_ - flags)), EmptyOnly(), true);
        }
        if (Peek() != ':') return std::nullopt;
        ++i_;
        open = "(?" + std::string(p_.substr(flags, i_ - flags));
      }
    }
    auto inner = Alternation(depth + 1);
    if (!inner || AtEnd() || Peek() != ')') return std::nullopt;
    ++i_;
    if (inner->dead) return Dead();
    return Text(open + inner->text + ")", std::move(inner->factors), inner->empty);
  }

  std::optional<Piece> Class() {
    Members m;
    const auto negated = pattern_syntax::ReadClass(
        p_, &i_, [&](const pattern_syntax::Escape& e) { m.AddSet(pattern_syntax::ClassBytes(e), e.negated); },
        [&](long lo, long hi) { m.Add(lo, hi); });
    if (!negated) return std::nullopt;
    if (*negated) {
      ByteSet ascii = ~(m.ascii | x_);
      for (int c = 'A'; c <= 'Z'; ++c) {
        // Folding may bring a letter back in either case.
        if (m.ascii[c] != m.ascii[c + 32]) ascii.set(c).set(c + 32);
      }
      return Text(ClassText(true, m.ascii | x_, m.wide), ClassFactors(ascii, true));
    }
    const ByteSet kept = m.ascii & ~x_;
    if (kept.none() && m.wide.empty()) return Dead();
    return Text(ClassText(false, kept, m.wide), ClassFactors(kept, !m.wide.empty()));
  }

  std::string_view p_;
  ByteSet x_;
  size_t i_ = 0;
};

}  // namespace

std::optional<RestrictedPattern> RestrictPattern(std::string_view pattern, const ByteSet& excluded) {
  const ByteSet forbidden = WordSet() | SpaceSet() | AsciiRange('\v', '\v');
  if ((excluded & forbidden).any()) return std::nullopt;
  auto piece = Rewriter(pattern, excluded).Pattern();
  if (!piece) return std::nullopt;
  if (piece->dead) return RestrictedPattern{true, {}, {}};
  Factors& f = piece->factors;
  if (f.finite) AddClause(&f, f.words);
  std::sort(f.clauses.begin(), f.clauses.end(),
            [](const Words& a, const Words& b) { return ClauseOdds(a) < ClauseOdds(b); });
  if (f.clauses.size() > kKeptClauses) f.clauses.resize(kKeptClauses);
  return RestrictedPattern{false, std::move(piece->text), std::move(f.clauses)};
}

double AtomOdds(std::string_view atom) {
  double p = 1;
  for (size_t i = 0; i < atom.size(); ++i) {
    const auto c = static_cast<unsigned char>(atom[i]);
    const bool common = std::isalnum(c) || c == ' ';
    p *= i == 0 ? (common ? 1.0 : 0.05) : (common ? 0.04 : 0.03);
  }
  return p;
}

double ClauseOdds(const std::vector<std::string>& clause) {
  double sum = 0;
  for (const auto& atom : clause) sum += AtomOdds(atom);
  return std::min(sum, 1.0);
}

}  // namespace brackwin::operators
