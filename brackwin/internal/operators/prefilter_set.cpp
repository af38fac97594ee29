#include "brackwin/internal/operators/prefilter_set.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <string>
#include <type_traits>

#include "brackwin/internal/operators/literal_prefilter.h"
#include "brackwin/internal/operators/restricted_pattern.h"

namespace brackwin::operators {
namespace {

// Largest table kept for one set. Benign text keeps to the rows near the
// root, so a larger table costs memory more than time, but a set that
// outgrows this is better asked member by member.
constexpr size_t kMaxSetTableBytes = size_t(1) << 20;

}  // namespace

std::unique_ptr<PrefilterSet> PrefilterSet::Build(const std::vector<const LiteralPrefilter*>& members) {
  static_assert(kMaxMembers * LiteralPrefilter::kMaxClauses <= kMaxWords * 64);
  if (members.empty() || members.size() > kMaxMembers) return nullptr;
  // Every distinct clause once, numbered; each member's clause numbers.
  std::map<std::vector<std::string>, uint32_t> clause_ids;
  std::vector<std::vector<uint32_t>> needs(members.size());
  std::vector<int64_t> escape_of(members.size(), -1);  // the member's escape clause
  // A clause without atoms, never satisfied: what a member needs that
  // only its escapes let through.
  const std::vector<std::string> never;
  for (size_t m = 0; m < members.size(); ++m) {
    auto add = [&](const std::vector<std::string>& clause) {
      return clause_ids.try_emplace(clause, static_cast<uint32_t>(clause_ids.size())).first->second;
    };
    // The scan takes a text that satisfies no clause to pass no member.
    if (members[m]->Clauses().empty() && members[m]->Escapes().empty()) return nullptr;
    for (const auto& clause : members[m]->Clauses()) needs[m].push_back(add(clause));
    if (members[m]->Clauses().empty()) needs[m].push_back(add(never));
    if (!members[m]->Escapes().empty()) {
      // One byte per atom: any of them satisfies the clause.
      std::vector<std::string> escapes;
      for (char c : members[m]->Escapes()) escapes.emplace_back(1, c);
      escape_of[m] = add(escapes);
    }
  }
  auto set = std::make_unique<PrefilterSet>();
  set->clause_count_ = clause_ids.size();
  const uint32_t words = std::max<uint32_t>(1, static_cast<uint32_t>((clause_ids.size() + 63) / 64));
  set->words_ = words;

  std::array<bool, 256> used{};
  std::vector<uint64_t> wide(words, 0);  // the clauses any byte >= 0x80 meets
  for (const auto& [clause, id] : clause_ids) {
    for (const auto& atom : clause) {
      if (atom == LiteralPrefilter::kAnyWide) {
        wide[id / 64] |= uint64_t{1} << (id % 64);
        continue;
      }
      for (char ch : atom) used[static_cast<uint8_t>(ch)] = true;
    }
  }
  const uint32_t classes = FoldedByteClasses(used, set->class_of_);
  set->classes_ = classes;
  // The size limit is reckoned as for rows of four-byte successors and
  // one cell more, so that the same sets are built whatever the layout.
  const size_t limit_stride = classes + 1;

  // The trie over every atom, as full rows over the classes (0: no child,
  // as the root is no one's child), and the clauses ending at each state.
  std::vector<uint32_t> delta(classes, 0);
  std::vector<uint64_t> out(words, 0);  // by state, `words` each
  for (const auto& [clause, id] : clause_ids) {
    for (const auto& atom : clause) {
      if (atom == LiteralPrefilter::kAnyWide) continue;
      size_t s = 0;
      for (char ch : atom) {
        const size_t cell = s * classes + set->class_of_[static_cast<uint8_t>(ch)];
        if (delta[cell] == 0) {
          delta[cell] = static_cast<uint32_t>(delta.size() / classes);
          delta.resize(delta.size() + classes, 0);
          out.resize(out.size() + words, 0);
          if (delta.size() / classes * limit_stride * sizeof(uint32_t) > kMaxSetTableBytes) return nullptr;
        }
        s = delta[cell];
      }
      out[s * words + id / 64] |= uint64_t{1} << (id % 64);
    }
  }
  // The trie, the state after a byte >= 0x80 and the sink.
  const size_t trie_states = delta.size() / classes;
  const size_t states = trie_states + 2;
  const auto after_wide = static_cast<uint32_t>(trie_states);
  const auto sink = static_cast<uint32_t>(trie_states + 1);
  if (states * limit_stride * sizeof(uint32_t) > kMaxSetTableBytes) return nullptr;
  delta.resize(states * classes, sink);
  out.resize(states * words, 0);

  // Aho-Corasick, breadth first, so that a state's failure row (and
  // output) is complete before its own: a cell without a child takes the
  // failure state's successor.
  std::vector<uint32_t> fail(trie_states, 0);
  std::vector<uint32_t> order{0};
  for (size_t i = 0; i < order.size(); ++i) {
    const uint32_t s = order[i];
    uint32_t* row = &delta[size_t(s) * classes];
    const uint32_t* frow = &delta[size_t(fail[s]) * classes];
    for (uint32_t c = 0; c < classes; ++c) {
      if (c == kSinkClass) {
        row[c] = sink;
      } else if (c == kWideClass) {
        row[c] = after_wide;
      } else if (row[c] != 0) {
        const uint32_t child = row[c];
        fail[child] = s == 0 ? 0 : frow[c];
        for (uint32_t w = 0; w < words; ++w) out[size_t(child) * words + w] |= out[size_t(fail[child]) * words + w];
        order.push_back(child);
      } else if (s != 0) {
        row[c] = frow[c];
      }
    }
  }

  // No ASCII atom spans a byte >= 0x80: after one the scan goes on as
  // from the root, having met the clauses such a byte meets.
  std::copy(&delta[0], &delta[classes], &delta[size_t(after_wide) * classes]);
  std::copy(wide.begin(), wide.end(), &out[size_t(after_wide) * words]);

  // Rows by state number, each with its own output (the sink's is empty:
  // it is told apart at the end). Two-byte cells where the rows' places,
  // counted in units of four cells, fit in them, which halves the lines a
  // scan reads; four-byte cells holding row offsets otherwise.
  set->states_ = states;
  auto lay_out = [&](auto& table, uint32_t out_at, size_t stride, uint32_t unit) {
    using Cell = typename std::remove_reference_t<decltype(table)>::value_type;
    constexpr size_t kCellsPerWord = sizeof(uint64_t) / sizeof(Cell);
    set->out_at_ = out_at;
    set->sink_ = static_cast<uint32_t>(sink * stride / unit);
    table.assign(states * stride, 0);
    for (size_t s = 0; s < states; ++s) {
      Cell* row = &table[s * stride];
      for (size_t c = 0; c < classes; ++c) row[c] = static_cast<Cell>(delta[s * classes + c] * stride / unit);
      if (s == sink) continue;
      for (uint32_t w = 0; w < words; ++w) {
        std::memcpy(&row[out_at + kCellsPerWord * w], &out[s * words + w], sizeof(uint64_t));
      }
    }
  };
  // Narrow rows: the successors, then the output words (four cells each)
  // from a multiple of four cells, so that every row starts on a unit and
  // every output word on a word boundary.
  const uint32_t narrow_out_at = (classes + 3) & ~uint32_t{3};
  const size_t narrow_stride = narrow_out_at + 4 * size_t{words};
  if ((states - 1) * narrow_stride / kNarrowUnit <= UINT16_MAX) {
    lay_out(set->narrow_, narrow_out_at, narrow_stride, kNarrowUnit);
  } else {
    // Wide rows: the output words (two cells each) from an even cell,
    // rows of an even number of cells.
    const uint32_t out_at = (classes + 1) & ~uint32_t{1};
    lay_out(set->table_, out_at, out_at + 2 * size_t{words}, 1);
  }

  // Each member's key: the clause it needs that texts are thought to meet
  // least often.
  std::vector<const std::vector<std::string>*> clause_of(clause_ids.size());
  for (const auto& [clause, id] : clause_ids) clause_of[id] = &clause;
  set->min_length_ = SIZE_MAX;
  set->needs_.assign(members.size() * words, 0);
  set->escapes_.assign(members.size() * words, 0);
  set->keyed_.assign(size_t(words) * 64, 0);
  for (size_t m = 0; m < members.size(); ++m) {
    for (uint32_t c : needs[m]) set->needs_[m * words + c / 64] |= uint64_t{1} << (c % 64);
    uint32_t key = needs[m][0];
    for (uint32_t c : needs[m]) {
      if (ClauseOdds(*clause_of[c]) < ClauseOdds(*clause_of[key])) key = c;
    }
    set->keyed_[key] |= uint64_t{1} << m;
    if (escape_of[m] >= 0) {
      set->escapes_[m * words + escape_of[m] / 64] |= uint64_t{1} << (escape_of[m] % 64);
      set->keyed_[static_cast<size_t>(escape_of[m])] |= uint64_t{1} << m;
    }
    set->min_lengths_.push_back(members[m]->MinLength());
    set->min_length_ = std::min(set->min_length_, members[m]->MinLength());
    set->max_min_length_ = std::max(set->max_min_length_, members[m]->MinLength());
  }
  return set;
}

uint64_t PrefilterSet::MayMatch(std::string_view text) const {
  if (text.size() < min_length_) return 0;
  if (!narrow_.empty()) return MatchWords<uint16_t>(text);
  return MatchWords<uint32_t>(text);
}

template <typename Cell>
uint64_t PrefilterSet::MatchWords(std::string_view text) const {
  switch (words_) {
    case 1: return Match<Cell, 1>(text);
    case 2: return Match<Cell, 2>(text);
    case 3: return Match<Cell, 3>(text);
    case 4: return Match<Cell, 4>(text);
    case 5: return Match<Cell, 5>(text);
    case 6: return Match<Cell, 6>(text);
    case 7: return Match<Cell, 7>(text);
    default: return Match<Cell, 8>(text);
  }
}

template <typename Cell, uint32_t kWords>
uint64_t PrefilterSet::Match(std::string_view text) const {
  // A successor is its row's place in units of kUnit cells.
  constexpr size_t kUnit = std::is_same_v<Cell, uint16_t> ? kNarrowUnit : 1;
  constexpr size_t kCellsPerWord = sizeof(uint64_t) / sizeof(Cell);
  uint64_t seen[kWords] = {};
  const Cell* table;
  if constexpr (std::is_same_v<Cell, uint16_t>) {
    table = narrow_.data();
  } else {
    table = table_.data();
  }
  const Cell* outputs = table + out_at_;
  const uint32_t sink = sink_;
  size_t s = 0;  // the current state's row place
  auto step = [&](unsigned char ch) __attribute__((always_inline)) {
    // The byte's column is found apart from the state, so that a step
    // waits on one load of the state before it.
    const Cell* column = table + class_of_[ch];
    s = column[s * kUnit];
    const Cell* o = outputs + s * kUnit;
    for (uint32_t w = 0; w < kWords; ++w) {
      uint64_t bits;
      std::memcpy(&bits, o + kCellsPerWord * w, sizeof bits);
      seen[w] |= bits;
    }
  };
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  // The sink is never left, so it is looked for once, at the end.
  for (; end - p >= 4; p += 4) {
    step(p[0]);
    step(p[1]);
    step(p[2]);
    step(p[3]);
  }
  for (; p < end; ++p) step(*p);
  const size_t n = min_lengths_.size();
  // The lead byte of a character RE2 pairs with an ASCII letter lets the
  // text through every member long enough.
  if (s == sink) {
    uint64_t result = 0;
    for (size_t m = 0; m < n; ++m) result |= uint64_t{text.size() >= min_lengths_[m]} << m;
    return result;
  }
  uint64_t any = 0;
  for (uint32_t w = 0; w < kWords; ++w) any |= seen[w];
  // Every member needs some clause.
  if (any == 0) return 0;
  // Only a member whose key (or escape) clause was met can pass: most
  // texts meet few clauses, so few members are looked at.
  uint64_t candidates = 0;
  for (uint32_t w = 0; w < kWords; ++w) {
    for (uint64_t bits = seen[w]; bits != 0; bits &= bits - 1) {
      candidates |= keyed_[w * 64 + static_cast<uint32_t>(__builtin_ctzll(bits))];
    }
  }
  const bool long_enough = text.size() >= max_min_length_;
  uint64_t result = 0;
  for (; candidates != 0; candidates &= candidates - 1) {
    const auto m = static_cast<size_t>(__builtin_ctzll(candidates));
    const uint64_t* need = &needs_[m * kWords];
    const uint64_t* escape = &escapes_[m * kWords];
    uint64_t missing = 0, escaped = 0;
    for (uint32_t w = 0; w < kWords; ++w) {
      missing |= need[w] & ~seen[w];
      escaped |= escape[w] & seen[w];
    }
    result |= uint64_t{(missing == 0 || escaped != 0) && (long_enough || text.size() >= min_lengths_[m])} << m;
  }
  return result;
}

size_t PrefilterSet::MemoryBytes() const {
  return sizeof(*this) + narrow_.capacity() * sizeof(uint16_t) + table_.capacity() * sizeof(uint32_t) +
         (needs_.capacity() + escapes_.capacity() + keyed_.capacity()) * sizeof(uint64_t) + min_lengths_.capacity() * sizeof(size_t);
}

}  // namespace brackwin::operators
