// A compiled JSON schema, the subset of OpenAPI 3.0 and 3.1 schemas that
// the validator checks. Schemas are built once by the document loader and
// never changed; they point at each other, so a recursive schema (a tree
// node whose children are tree nodes) is a cycle of plain pointers, all
// owned by the document.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>
#include <re2/re2.h>

namespace dorrik::openapi {

// Bits of `Schema::types`.
enum TypeBit : uint8_t {
  kTypeNull = 1,
  kTypeBoolean = 2,
  kTypeInteger = 4,
  kTypeNumber = 8,
  kTypeString = 16,
  kTypeArray = 32,
  kTypeObject = 64,
};

enum class Format : uint8_t { kNone, kDate, kDateTime, kEmail, kUuid, kIpv4, kIpv6, kInt32, kInt64 };

struct Schema {
  // Allowed types; 0 allows every type. A 3.0 `nullable: true` adds kTypeNull.
  uint8_t types = 0;

  std::vector<std::pair<std::string, const Schema*>> properties;  // sorted by name
  std::vector<std::string> required;
  // additionalProperties: true (or missing) allows any, false forbids,
  // a schema checks each additional property.
  bool additional_allowed = true;
  const Schema* additional = nullptr;

  const Schema* items = nullptr;
  std::optional<uint64_t> min_items, max_items;
  bool unique_items = false;

  std::vector<boost::json::value> enum_values;
  std::optional<boost::json::value> const_value;

  std::vector<const Schema*> all_of, any_of, one_of;
  const Schema* not_schema = nullptr;

  std::optional<double> minimum, maximum;
  bool exclusive_minimum = false, exclusive_maximum = false;

  std::optional<uint64_t> min_length, max_length;
  std::unique_ptr<RE2> pattern;
  Format format = Format::kNone;
  std::string format_name;

  // The property's schema, or null when the schema names no such property.
  const Schema* Property(std::string_view name) const;
};

// Text of a type bit ("integer", ...).
const char* TypeName(uint8_t bit);

}  // namespace dorrik::openapi
