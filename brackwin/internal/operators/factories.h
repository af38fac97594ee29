// The factories behind the registry's names (see registry.cpp).
#pragma once

#include "brackwin/internal/operators/operator.h"

namespace brackwin::operators {

// Text comparisons. An empty argument is a build error. NewWithin turns the search round: the
// value is looked for inside the argument.
OperatorResult NewBeginsWith(const OperatorOptions& o);
OperatorResult NewContains(const OperatorOptions& o);
OperatorResult NewEndsWith(const OperatorOptions& o);
OperatorResult NewStrEq(const OperatorOptions& o);
OperatorResult NewWithin(const OperatorOptions& o);
// Integer comparisons with the value on the left, so "@lt 2" matches the value 1.
OperatorResult NewEq(const OperatorOptions& o);
OperatorResult NewGe(const OperatorOptions& o);
OperatorResult NewGt(const OperatorOptions& o);
OperatorResult NewLe(const OperatorOptions& o);
OperatorResult NewLt(const OperatorOptions& o);

OperatorResult NewPm(const OperatorOptions& o);
OperatorResult NewPmFromFile(const OperatorOptions& o);
OperatorResult NewPmFromDataset(const OperatorOptions& o);

OperatorResult NewRx(const OperatorOptions& o);
OperatorResult NewRestPath(const OperatorOptions& o);

// These differ only in where the list comes from. One entry that does not parse fails the whole
// build.
OperatorResult NewIpMatch(const OperatorOptions& o);
OperatorResult NewIpMatchFromFile(const OperatorOptions& o);
OperatorResult NewIpMatchFromDataset(const OperatorOptions& o);

OperatorResult NewValidateByteRange(const OperatorOptions& o);
OperatorResult NewValidateUrlEncoding(const OperatorOptions& o);
OperatorResult NewValidateUtf8Encoding(const OperatorOptions& o);
OperatorResult NewValidateNid(const OperatorOptions& o);

// The options are ignored.
OperatorResult NewDetectSQLi(const OperatorOptions& o);
OperatorResult NewDetectXSS(const OperatorOptions& o);

OperatorResult NewRbl(const OperatorOptions& o);
// The program is not looked for at build time; one that cannot be started simply never matches.
OperatorResult NewInspectFile(const OperatorOptions& o);

// Constant answers whatever the options or the value: the first two match, NewNoMatch does not.
OperatorResult NewGeoLookup(const OperatorOptions& o);
OperatorResult NewUnconditionalMatch(const OperatorOptions& o);
OperatorResult NewNoMatch(const OperatorOptions& o);

}  // namespace brackwin::operators
