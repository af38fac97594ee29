// Checks a JSON value against a compiled schema.
//
//   SchemaCheckOptions o;
//   o.multi_error = true;
//   std::vector<std::string> errors;
//   if (!CheckSchema(*schema, value, o, &errors)) { ... }
//
// Every error names where in the value it was found and why:
//   Error at "/a": value must be an integer
//   Error at "/": property "b" is missing        (the object's place)
//   Error at "/": property "x" is unsupported
//   Error at "/n": number must be at least 1
//   Error at "/s": minimum string length is 3
//   Error at "/s": string doesn't match the format "email"
//   Error at "/s": string doesn't match the regular expression "^p"
// With `root_place` off, an error at the root is the bare reason (the form
// parameter errors use). With `multi_error` off the check stops at the
// first error.
//
// The work is bounded: every schema visited and every pair of array items
// compared counts against `work_limit`, and schemas that apply to the same
// value over and over (an allOf that names itself) stop at a fixed depth;
// both end the check with an error instead of running away.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "detection/openapi/schema.h"

namespace dorrik::openapi {

struct SchemaCheckOptions {
  bool multi_error = false;
  bool root_place = true;
  // Texts match a text of an enumeration that differs only in case.
  bool enum_ignore_case = false;
  size_t work_limit = 200000;
};

// Answers true when `value` is valid; else appends the errors.
bool CheckSchema(const Schema& schema, const boost::json::value& value, const SchemaCheckOptions& options,
                 std::vector<std::string>* errors);

// True when both values are equal, numbers compared by value (1 == 1.0).
bool JsonEqual(const boost::json::value& a, const boost::json::value& b);

// Format checks, exposed for the tests.
bool IsDate(std::string_view s);
bool IsDateTime(std::string_view s);
bool IsEmail(std::string_view s);
bool IsUuid(std::string_view s);
bool IsIpv4(std::string_view s);
bool IsIpv6(std::string_view s);

}  // namespace dorrik::openapi
