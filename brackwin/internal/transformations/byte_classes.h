// Byte classes: what a value holds, in one word, so that rule evaluation
// can tell without running a transformation that it would give the value
// back as it was.
//
// Most values hold nothing a transformation acts on: no '%' or '+' for the
// URL decoders, no '&' for htmlEntityDecode, no backslash for the escape
// decoders, no capital for lowercase. ClassesOf reads a value once and
// gives the set of classes it holds; a transformation's reach says which
// classes it may act on. When the value holds none of them the
// transformation's output is the value itself, byte for byte, and its
// `changed` report is false, but for lowercase and removeNulls, which
// always report a change.
//
// Every reach is exact or wider than what its function acts on, never
// narrower: byte_classes_test.cpp runs every transformation over random
// and hand-picked values and the corpus check (crs-regression
// --check-reach) over every value the Core Rule Set corpus feeds them.
// A function the engine does not know (an embedder's) may change anything.
#pragma once

#include <cstdint>
#include <string_view>

#include "brackwin/internal/transformations/transformation.h"

namespace brackwin::transformations {

using Classes = uint32_t;

namespace byte_class {
// One byte of the class somewhere in the value.
inline constexpr Classes kUpper = 1u << 0;      // A-Z
inline constexpr Classes kHigh = 1u << 1;       // 0x80-0xFF
inline constexpr Classes kNul = 1u << 2;
inline constexpr Classes kBackslash = 1u << 3;
inline constexpr Classes kPercent = 1u << 4;
inline constexpr Classes kPlus = 1u << 5;
inline constexpr Classes kAmp = 1u << 6;
inline constexpr Classes kSlash = 1u << 7;
inline constexpr Classes kHash = 1u << 8;
inline constexpr Classes kBlank = 1u << 9;      // ' '
inline constexpr Classes kCtlSpace = 1u << 10;  // 0x09-0x0D
inline constexpr Classes kHighSpace = 1u << 11; // 0x85, 0xA0
// '"', '\'', '(', ',', ';', '^': what cmdLine drops or folds besides
// blanks, slashes, backslashes and capitals.
inline constexpr Classes kCmdPunct = 1u << 12;
// Outside the Base64 alphabet, '=' and CR/LF: a value holding one is not
// Base64.
inline constexpr Classes kNotBase64 = 1u << 13;
// Neither an ASCII letter, a digit nor '*': what urlEncode escapes.
inline constexpr Classes kNotUrlSafe = 1u << 14;
inline constexpr Classes kDash = 1u << 15;
inline constexpr Classes kStar = 1u << 16;
// Of the value as a whole.
inline constexpr Classes kSpaceRun = 1u << 17;      // two adjacent bytes of 0x09-0x0D, 0x20, 0x85, 0xA0
inline constexpr Classes kDashDash = 1u << 18;      // "--"
inline constexpr Classes kCommentOpen = 1u << 19;   // "/*"
inline constexpr Classes kCommentClose = 1u << 20;  // "*/"
inline constexpr Classes kEdgeSpace = 1u << 21;     // the first or last byte is one of 0x09-0x0D, 0x20
inline constexpr Classes kDotOnly = 1u << 22;       // the value is "."
// Always set by ClassesOf, so that 0 can stand for "not read yet"; as a
// trigger it stands for every value.
inline constexpr Classes kRead = 1u << 31;
// Triggers of a function that may change any value.
inline constexpr Classes kAnyValue = ~Classes{0};
}  // namespace byte_class

// The classes `value` holds, kRead included.
Classes ClassesOf(std::string_view value);

// When a transformation provably gives its input back unchanged.
struct TransformationReach {
  // It may act on a value holding one of these...
  Classes triggers = byte_class::kAnyValue;
  // ...unless the value also holds one of these (base64Decode leaves
  // anything that is not Base64 alone).
  Classes blockers = 0;
  // What it reports as `changed` for a value it leaves alone.
  bool reports_change = false;
  bool LeavesAlone(Classes c) const { return (c & triggers) == 0 || (c & blockers) != 0; }
};

// The reach of a built-in transformation; for any other function one that
// never leaves a value alone.
TransformationReach ReachOf(Transformation fn);

}  // namespace brackwin::transformations
