// Transformations: the t: functions that normalise a value before a rule's
// operator sees it, and the registry the rule parser finds them in.
//
// A transformation reads `input` and gives back its output as a view: the
// input itself (or a part of it) when there is nothing to rewrite, so the
// common case copies nothing, or the text it wrote into `buffer`. `buffer`
// is overwritten and must not hold the input; a chain therefore alternates
// between two buffers. `changed` is the function's own report, which a
// multiMatch rule uses to decide whether to test the step's output: it is
// true whenever the output differs from the input (some functions report a
// change even when there was nothing to do, see functions.h).
//
// None of the built-in functions fails; `error` exists for functions
// registered by embedders.
#pragma once

#include <string>
#include <string_view>

namespace brackwin::transformations {

struct Result {
  std::string_view value;
  bool changed = false;
  std::string error;  // empty when the step succeeded
};

using Transformation = Result (*)(std::string_view input, std::string& buffer);

struct Lookup {
  Transformation fn = nullptr;
  std::string error;  // empty when found
  bool ok() const { return fn != nullptr; }
};

// Finds a transformation by name in any letter case; an unknown name gives
// `invalid transformation name "<name>"`.
Lookup GetTransformation(std::string_view name);

// Stores `fn` under the lower-cased name, replacing an earlier entry.
void Register(std::string_view name, Transformation fn);

// "----- All Transformations----- map[name:0x<address> ...]" with the
// entries in ascending name order: the line printed at start-up.
std::string RegistryLine();

// Prints RegistryLine() once per process. Runs when the program starts;
// start-up code of other parts of the engine that prints calls it first,
// so that the registry line always comes first.
void AnnounceRegistry();

}  // namespace brackwin::transformations
