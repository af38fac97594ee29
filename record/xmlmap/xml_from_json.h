// The JSON-to-XML writer: the reverse of the XML-to-map reader's
// conventions, so that a JSON body written out as XML reads back as the same
// map.
//   - an object with one member is the root element of that name; any other
//     object is wrapped in a "doc" root element;
//   - keys of the attribute prefix ("-id") become attributes, "#text" the
//     element's text, every other key a child element in member order;
//   - a list becomes repeated elements of its key's name;
//   - a string is the element's text, a number its JSON text, true and false
//     their words, null and empty values an empty element.
// Text and attribute values are escaped; a key that is no XML name, or a
// document that is no JSON object, is an error.
//
//   std::string xml, err;
//   if (!XmlFromJson(body, xml, err)) LError(rec, "Cannot convert JSON to XML, err:", err);
#pragma once

#include <string>
#include <string_view>

namespace dorrik {

// Writes the XML of `json` into `out`; false with `error` when it cannot.
bool XmlFromJson(std::string_view json, std::string& out, std::string& error);

}  // namespace dorrik
