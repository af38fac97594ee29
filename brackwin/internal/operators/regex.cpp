/*
 * Compiles a pattern with RE2, or with PCRE2 when RE2 rejects it and the caller allows the
 * fallback, and searches texts with it. A compiled object holds exactly one of re2_ and pcre_, and
 * the methods branch on which it is. MatchAt hides the difference for searches that want groups,
 * and FindAll calls it again and again from a moving position. Groups are views into the searched
 * text, so that text must outlive them.
 */
#include "brackwin/internal/operators/regex.h"

// Must come before pcre2.h, which needs it to map its names to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <re2/re2.h>

#include "brackwin/internal/operators/text_util.h"

namespace brackwin::operators {

struct Regex::Pcre {
  pcre2_code* code = nullptr;
  pcre2_match_context* mctx = nullptr;
  ~Pcre() {
    if (mctx) pcre2_match_context_free(mctx);
    if (code) pcre2_code_free(code);
  }
};

namespace {

// Backtracking bounds for the PCRE2 fallback, so that a hostile value
// cannot pin a thread.
constexpr uint32_t kPcreMatchLimit = 100000;
// Passing a limit makes pcre2_match return a negative code, which MatchAt turns into no match.
constexpr uint32_t kPcreDepthLimit = 10000;
// RE2's budget for its automata; CRS patterns are large alternations.
constexpr int64_t kRe2MaxMem = 64 << 20;

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t v;
    // C0 and C1 could only start overlong forms of ASCII, and 80 to BF only continue a character.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2, v = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, v = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4, v = b0 & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      // For E2 82 AC, v goes 2, 0x82, 0x20AC.
      v = (v << 6) | (b & 0x3F);
    }
    // Rejects overlong forms, such as E0 80 80, and UTF-16 surrogates.
    if (len == 3 && (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF))) return false;
    if (len == 4 && (v < 0x10000 || v > 0x10FFFF)) return false;
    i += len;
  }
  return true;
}

// Writes each \xHH as the byte it names and asks whether the result is still UTF-8: \xc3\xa9
// together form a character and need no byte mode, a lone \xff does.
bool NeedsByteMode(std::string_view pattern) {
  std::string copy;
  copy.reserve(pattern.size());
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c != '\\') {
      copy.push_back(c);
      continue;
    }
    if (i + 3 >= pattern.size()) {  // a backslash among the last three characters
      copy.append(pattern.substr(i));
      break;
    }
    if (pattern[i + 1] == 'x') {
      int hi = HexVal(pattern[i + 2]), lo = HexVal(pattern[i + 3]);
      if (hi >= 0 && lo >= 0) {
        copy.push_back(static_cast<char>(hi * 16 + lo));
        i += 3;
        continue;
      }
    }
    copy.push_back(c);
  }
  return !ValidUtf8(copy);
}

Regex::Regex(Key) {}
// Defined here because destroying pcre_ needs the complete Pcre.
Regex::~Regex() = default;

// Returns null when no engine takes the pattern, and *error is written only then, with RE2's
// message even if PCRE2 was tried. A max_mem of zero or less picks the default budget.
std::unique_ptr<Regex> Regex::Compile(std::string_view pattern, Encoding encoding,
                                      bool allow_fallback, std::string* error, int64_t max_mem) {
  auto rx = std::make_unique<Regex>(Key());
  rx->encoding_ = encoding;
  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_max_mem(max_mem > 0 ? max_mem : kRe2MaxMem);
  opts.set_encoding(encoding == Encoding::kBytes ? RE2::Options::EncodingLatin1
                                                 : RE2::Options::EncodingUTF8);
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (re->ok()) {
    // Built while re still owns the expression, before the move below. Byte patterns and PCRE2
    // ones get none.
    if (encoding == Encoding::kUtf8) rx->prefilter_ = LiteralPrefilter::Build(*re);
    rx->whole_text_ = encoding == Encoding::kUtf8 && pattern == "(?sm)^.*$";
    rx->re2_ = std::move(re);
    return rx;
  }
  std::string re2_error = re->error();
  if (allow_fallback) {
    auto pc = std::make_unique<Pcre>();
    int code = 0;
    PCRE2_SIZE offset = 0;
    // Without the second flag a text that is not valid UTF-8 would make the match fail with an
    // error.
    uint32_t flags = encoding == Encoding::kUtf8 ? (PCRE2_UTF | PCRE2_MATCH_INVALID_UTF) : 0;
    pc->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags,
                             &code, &offset, nullptr);
    if (pc->code) {
      pcre2_jit_compile(pc->code, PCRE2_JIT_COMPLETE);  // best effort
      pc->mctx = pcre2_match_context_create(nullptr);
      pcre2_set_match_limit(pc->mctx, kPcreMatchLimit);
      pcre2_set_depth_limit(pc->mctx, kPcreDepthLimit);
      rx->pcre_ = std::move(pc);
      return rx;
    }
  }
  *error = "error parsing regexp: " + re2_error;
  return nullptr;
}

int Regex::GroupCount() const {
  if (re2_) return re2_->NumberOfCapturingGroups();
  uint32_t n = 0;
  pcre2_pattern_info(pcre_->code, PCRE2_INFO_CAPTURECOUNT, &n);
  return static_cast<int>(n);
}

std::vector<std::string> Regex::GroupNames() const {
  std::vector<std::string> names(GroupCount() + 1);
  if (re2_) {
    for (const auto& [idx, name] : re2_->CapturingGroupNames()) {
      if (idx >= 0 && size_t(idx) < names.size()) names[idx] = name;
    }
    return names;
  }
  uint32_t count = 0, entry = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(pcre_->code, PCRE2_INFO_NAMECOUNT, &count);
  pcre2_pattern_info(pcre_->code, PCRE2_INFO_NAMEENTRYSIZE, &entry);
  pcre2_pattern_info(pcre_->code, PCRE2_INFO_NAMETABLE, &table);
  for (uint32_t i = 0; i < count; ++i) {
    // An entry is the group number in two bytes, high first, then the zero-ended name: 0 3 i p 0
    // sets names[3] to "ip".
    const unsigned char* e = table + size_t(i) * entry;
    size_t idx = (size_t(e[0]) << 8) | e[1];
    if (idx < names.size()) names[idx] = reinterpret_cast<const char*>(e + 2);
  }
  return names;
}

bool Regex::MatchAt(std::string_view text, size_t start, size_t ngroups,
                    std::vector<std::string_view>* groups) const {
  if (re2_) {
    // Left uninitialised: RE2 writes every requested group on a match, and
    // nothing is read otherwise (this runs for every value of every rule).
    union Groups {
      Groups() {}
      re2::StringPiece sp[16];
    } fixed;
    std::vector<re2::StringPiece> big;
    re2::StringPiece* sub = fixed.sp;
    if (ngroups > 16) {
      big.resize(ngroups);
      sub = big.data();
    }
    re2::StringPiece input(text.data(), text.size());
    if (!re2_->Match(input, start, text.size(), RE2::UNANCHORED, sub, static_cast<int>(ngroups))) {
      return false;
    }
    if (groups) {
      groups->clear();
      for (size_t i = 0; i < ngroups; ++i) {
        // A group that took no part has null data and becomes an empty view at the text's end:
        // (a)|(b) on "b" gives "b", an empty view, "b".
        groups->push_back(sub[i].data() ? std::string_view(sub[i].data(), sub[i].size())
                                        : std::string_view(text.data() + text.size(), 0));
      }
    }
    return true;
  }
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(pcre_->code, nullptr);
  if (!md) return false;
  int rc = pcre2_match(pcre_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start,
                       0, md, pcre_->mctx);
  bool ok = rc >= 0;
  if (ok && groups) {
    groups->clear();
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    uint32_t pairs = pcre2_get_ovector_count(md);
    for (size_t i = 0; i < ngroups; ++i) {
      // A \K inside a lookahead could put a start after its end; the length of such a pair would
      // wrap.
      if (i < pairs && ov[2 * i] != PCRE2_UNSET && ov[2 * i + 1] >= ov[2 * i]) {
        groups->push_back(text.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
      } else {
        groups->push_back(std::string_view(text.data() + text.size(), 0));
      }
    }
  }
  pcre2_match_data_free(md);
  return ok;
}

bool Regex::Search(std::string_view text) const {
  if (whole_text_ && IsAscii(text)) return true;
  if (re2_) {
    // Straight to the matcher: PartialMatch's argument handling is not
    // needed without groups.
    return re2_->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, nullptr, 0);
  }
  return MatchAt(text, 0, 0, nullptr);
}

bool Regex::SearchGroups(std::string_view text, size_t max_groups,
                         std::vector<std::string_view>* groups) const {
  // max_groups counts the whole match too: 10 asked of a pattern with two groups gives 3.
  size_t n = std::min<size_t>(max_groups, size_t(GroupCount()) + 1);
  if (whole_text_ && IsAscii(text)) {
    // What RE2 answers: the whole text, and no groups.
    if (groups) {
      groups->clear();
      if (n > 0) groups->push_back(text);
    }
    return true;
  }
  return MatchAt(text, 0, n, groups);
}

// out is not cleared, and limit counts what it already holds. For a* on "baa" the results are an
// empty match at 0 and "aa"; the empty match at 3 touches the previous one and is dropped.
void Regex::FindAll(std::string_view text, size_t limit, std::vector<std::string_view>* out) const {
  // Every later match lies inside `text`, so one check covers them all.
  if (!MayMatch(text)) return;
  size_t pos = 0;
  const char* prev_end = nullptr;
  std::vector<std::string_view> g;
  while (out->size() < limit && pos <= text.size()) {
    if (!MatchAt(text, pos, 1, &g)) break;
    std::string_view m = g[0];
    size_t mstart = size_t(m.data() - text.data());
    size_t mend = mstart + m.size();
    // An empty match right after the previous match is not reported.
    if (!(m.empty() && m.data() == prev_end)) out->push_back(m);
    prev_end = text.data() + mend;
    // An empty match found ahead of pos comes here too; it is met again at the new pos, dropped by
    // the check above and then stepped over.
    if (mend > pos) {
      pos = mend;
    } else {
      // Empty match: step over one character.
      if (pos >= text.size()) break;
      size_t step = 1;
      if (encoding_ == Encoding::kUtf8) {
        // Continuation bytes belong to the character being stepped over, so C3 A9 is one step of
        // 2.
        while (pos + step < text.size() &&
               (static_cast<unsigned char>(text[pos + step]) & 0xC0) == 0x80) {
          ++step;
        }
      }
      pos += step;
    }
  }
}

}  // namespace brackwin::operators
