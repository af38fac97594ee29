/*
 * Sorts the bytes of a value into class bits through a 256-entry table, ORs them into one word,
 * and adds bits for pairs, edges and whole-value shapes. ReachOf looks up which of those bits a
 * transformation responds to, and a caller joins the two answers through LeavesAlone. The table
 * and the reach list have to agree with the transformation functions: a trigger missing here would
 * let a value be passed over that the function would have changed.
 */
#include "brackwin/internal/transformations/byte_classes.h"

#include <array>
#include <cstring>

#include "brackwin/internal/transformations/functions.h"

namespace brackwin::transformations {

namespace {

using namespace byte_class;

constexpr bool IsCtlSpaceByte(unsigned c) { return c >= 0x09 && c <= 0x0D; }
constexpr bool IsAsciiAlnum(unsigned c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Built at compile time. A byte can carry several bits: 0xA0 gets kHigh, kHighSpace, kNotBase64
// and kNotUrlSafe.
constexpr std::array<Classes, 256> kByteClass = [] {
  std::array<Classes, 256> t{};
  for (unsigned c = 0; c < 256; ++c) {
    Classes k = 0;
    if (c >= 'A' && c <= 'Z') k |= kUpper;
    if (c >= 0x80) k |= kHigh;
    if (c == 0x85 || c == 0xA0) k |= kHighSpace;
    if (IsCtlSpaceByte(c)) k |= kCtlSpace;
    switch (c) {
      case 0: k |= kNul; break;
      case '\\': k |= kBackslash; break;
      case '%': k |= kPercent; break;
      case '+': k |= kPlus; break;
      case '&': k |= kAmp; break;
      case '/': k |= kSlash; break;
      case '#': k |= kHash; break;
      case ' ': k |= kBlank; break;
      case '-': k |= kDash; break;
      case '*': k |= kStar; break;
      case '"': case '\'': case '(': case ',': case ';': case '^': k |= kCmdPunct; break;
      default: break;
    }
    // kNotBase64 serves as a blocker, so it may be set only for bytes that surely make
    // Base64Decode fail; '=', CR and LF can all occur in input that decodes.
    if (!IsAsciiAlnum(c) && c != '+' && c != '/' && c != '=' && c != '\r' && c != '\n') k |= kNotBase64;
    if (!IsAsciiAlnum(c) && c != '*') k |= kNotUrlSafe;
    t[c] = k;
  }
  return t;
}();

constexpr Classes kSpaces = kBlank | kCtlSpace | kHighSpace;

bool IsRunSpace(unsigned char c) { return (kByteClass[c] & kSpaces) != 0; }

bool HoldsPair(std::string_view v, const char* pair) { return v.find(std::string_view(pair, 2)) != std::string_view::npos; }

}  // namespace

Classes ClassesOf(std::string_view value) {
  const auto* p = reinterpret_cast<const unsigned char*>(value.data());
  const size_t n = value.size();
  // Four bytes a round into four words, which the loop's one chain of
  // ORs would otherwise serialise.
  Classes k0 = kRead, k1 = 0, k2 = 0, k3 = 0;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    k0 |= kByteClass[p[i]];
    k1 |= kByteClass[p[i + 1]];
    k2 |= kByteClass[p[i + 2]];
    k3 |= kByteClass[p[i + 3]];
  }
  for (; i < n; ++i) k0 |= kByteClass[p[i]];
  Classes k = k0 | k1 | k2 | k3;
  // What depends on neighbours or on the whole value, looked for only when
  // the bytes it needs are there.
  if (n == 0) return k;
  // Reading p[0] and p[n - 1] relies on the return for n == 0 above. The bytes 0x85 and 0xA0 do
  // not count as edge space.
  if (IsCtlSpaceByte(p[0]) || p[0] == ' ' || IsCtlSpaceByte(p[n - 1]) || p[n - 1] == ' ') k |= kEdgeSpace;
  if (n == 1 && p[0] == '.') k |= kDotOnly;
  if ((k & kSpaces) != 0) {
    // Different kinds of space make a run together: in "a \tb" the blank at 1 and the tab at 2 set
    // the bit when i is 2.
    for (size_t i = 1; i < n; ++i) {
      if (IsRunSpace(p[i]) && IsRunSpace(p[i - 1])) {
        k |= kSpaceRun;
        break;
      }
    }
  }
  if ((k & kDash) && HoldsPair(value, "--")) k |= kDashDash;
  if ((k & kStar) && (k & kSlash)) {
    if (HoldsPair(value, "/*")) k |= kCommentOpen;
    if (HoldsPair(value, "*/")) k |= kCommentClose;
  }
  return k;
}

// Matches by function address. A new transformation without an entry gets the default reach, so it
// is run on each value rather than skipped.
TransformationReach ReachOf(Transformation fn) {
  struct Entry {
    Transformation fn;
    TransformationReach reach;
  };
  // kAnyValue includes kRead, which ClassesOf sets even for an empty value, so Length or MD5 still
  // runs on "". None has no triggers and leaves each value alone.
  static const Entry kReaches[] = {
      {Base64Decode, {kAnyValue, kNotBase64}},
      {CmdLine, {kUpper | kBlank | kCtlSpace | kCmdPunct | kSlash | kBackslash, 0}},
      {CompressWhitespace, {kCtlSpace | kHighSpace | kSpaceRun, 0}},
      {CssDecode, {kBackslash, 0}},
      {EscapeSeqDecode, {kBackslash, 0}},
      {HexEncode, {kAnyValue, 0}},
      {HtmlEntityDecode, {kAmp, 0}},
      {JsDecode, {kBackslash, 0}},
      {Length, {kAnyValue, 0}},
      {Lowercase, {kUpper | kHigh, 0, true}},
      {MD5, {kAnyValue, 0}},
      {None, {0, 0}},
      {NormalisePath, {kSlash | kDotOnly, 0}},
      {NormalisePathWin, {kSlash | kBackslash | kDotOnly, 0}},
      {RemoveComments, {kCommentOpen | kDashDash | kHash, 0}},
      {RemoveCommentsChar, {kCommentOpen | kCommentClose | kDashDash | kHash, 0}},
      {RemoveNulls, {kNul, 0, true}},
      {RemoveWhitespace, {kBlank | kCtlSpace | kHigh, 0}},
      {ReplaceComments, {kCommentOpen, 0}},
      {ReplaceNulls, {kNul, 0}},
      {SHA1, {kAnyValue, 0}},
      {Trim, {kEdgeSpace, 0}},
      {TrimLeft, {kEdgeSpace, 0}},
      {TrimRight, {kEdgeSpace, 0}},
      {URLDecode, {kPercent | kPlus, 0}},
      {URLDecodeUni, {kPercent | kPlus, 0}},
      {URLEncode, {kNotUrlSafe, 0}},
      {UTF8ToUnicode, {kHigh, 0}},
  };
  for (const Entry& e : kReaches) {
    if (e.fn == fn) return e.reach;
  }
  return {};
}

}  // namespace brackwin::transformations
