// The XML-to-map reader: an XML or SOAP body as a tree of string maps,
// lists and strings, which the body conversion writes out as JSON.
//
// Its conventions fix the key names of every JSON path that a policy sets
// for XML traffic:
//   - the result has one key, the root element's name as written, prefix
//     included ("soapenv:Envelope"); no namespace is resolved;
//   - an element without attributes, children or text is "", one with text
//     only is that text (trimmed of "\t\r\b\n "), any other is a map;
//   - attributes are keys of the attribute prefix ("-") plus the name as
//     written ("-xmlns:soapenv"); text beside attributes or children is
//     "#text";
//   - a second child of the same name turns the key's value into a list in
//     document order;
//   - every value is a string unless typing is asked for.
//
//   XmlMapResult r = NewMapXml(body);
//   if (!r.map) LError(rec, "Cannot convert XML to map, err:", r.error);
//
// The reader keeps an explicit stack and refuses documents nested deeper
// than kXmlMapMaxDepth elements; it never loads a DTD or external entity.
// Calls share nothing but the attribute prefix, set once at start-up.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>

namespace dorrik {

inline constexpr size_t kXmlMapMaxDepth = 512;

struct XmlMapResult {
  std::optional<boost::json::object> map;  // absent on an error
  std::string error;
};

// Reads `doc`. With `typed`, a value that reads as a number becomes a
// double and one that reads as a boolean (one to five characters starting
// with t, T, f or F) a boolean; "nan" and "inf" stay text. The body
// conversion never asks for it.
XmlMapResult NewMapXml(std::string_view doc, bool typed = false, boost::json::storage_ptr sp = {});

// The attribute prefix; the start-up sets it to "-" before any record is
// read and never again.
void SetAttrPrefix(std::string prefix);
// The attribute prefix in force (the JSON-to-XML writer reads it too).
const std::string& XmlAttrPrefix();

}  // namespace dorrik
