// Stepping over a whole JSON object or list: the hot part of a path query,
// where every member before the one asked for is skipped.
//
// Only strings and the nesting are followed, not the grammar in between: a
// bracket inside a string does not count, a quote after an odd run of
// backslashes inside a string does not close it.
#pragma once

#include <cstddef>
#include <string_view>

namespace dorrik {

// `i` at "{" or "[" in `s`: the position past the matching close, or npos
// when the text ends first. Reads 64 bytes at a time (several GB/s).
size_t JsonContainerEnd(std::string_view s, size_t i);

// The same answer, one byte at a time: the reference the block reader is
// checked against.
size_t JsonContainerEndBytewise(std::string_view s, size_t i);

}  // namespace dorrik
