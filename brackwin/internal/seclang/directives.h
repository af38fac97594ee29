// The directive table: every directive of the rule language that the
// engine knows, by lower-cased name, with the handler that applies it to
// the engine instance being built. Include is the reader's own.
#pragma once

#include <string>
#include <string_view>

#include "brackwin/internal/operators/operator.h"
#include "brackwin/internal/seclang/rule_parser.h"

namespace brackwin::brackwinwaf {
class WAF;
}

namespace brackwin::seclang {

inline constexpr std::string_view kErrExpectedOptions = "expected options";
inline constexpr std::string_view kErrSyntaxOnOff = "syntax error: [on/off]";

// One per reader, reused for every directive; the reader fills in Raw,
// Opts and the positional fields of Parser before each handler runs.
struct DirectiveOptions {
  brackwinwaf::WAF* WAF = nullptr;
  std::string Raw;   // the whole logical line
  std::string Opts;  // the argument
  operators::DatasetMap Datasets;  // SecDataset's lists, handed to operators
  ParserConfig Parser;
};

// A handler gives an error text, empty on success.
using DirectiveHandler = std::string (*)(DirectiveOptions&);

// The handler of a lower-cased directive name, or null.
DirectiveHandler FindDirective(std::string_view name);
// How many directives the table holds.
size_t DirectiveCount();

// "on" true, "off" false (any case); anything else fails.
bool ParseBoolean(std::string_view text, bool* out, std::string* error);

}  // namespace brackwin::seclang
