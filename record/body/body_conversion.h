// Body validators and the conversions of form, multipart and XML bodies
// into the JSON that later modules read from `TransformedBody`.
//
// Converted JSON follows the writer configuration of the upload: members
// sorted by key, "<", ">" and "&" escaped, invalid UTF-8 as U+FFFD. Every
// failure is counted in TrafficStats and logged where it happens; none
// stops the record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "record/body/content_options.h"
#include "record/normalized_msg_info.h"

namespace dorrik {

// The validators stored in `ValidateContent`.
bool ValidateJSONData(std::string_view body);
bool ValidateFormData(std::string_view body);
// True when the first element of the body reads to its matching end
// without error; whatever follows it is not examined.
bool ValidateXMLData(std::string_view body);

// With "json-replace-single-quotes" on, every "'" becomes '"'.
void prepareJSON(const ContentOptions& opts, std::string& body);

// A form as a JSON object of each key's first value; values that read as
// JSON objects are kept as JSON when deep parsing is on. Null when the form
// has a parse error (noted as "form_to_json_err").
std::optional<std::string> convertFormDataToJson(NormalizedMsgInfo& rec, std::string_view form);

// A JSON object, a list of objects (or nulls), or else the text itself,
// trimmed of blanks.
boost::json::value jsonbodyParse(std::string_view text);

// The fields of a multipart form as a JSON object; same-name fields joined
// with ","; file and text/plain parts left out.
std::optional<std::string> GetMultiPartFormData(NormalizedMsgInfo& rec, const ContentOptions& opts,
                                                std::string_view content_type, std::string_view body);

// The JSON of the body's XML map and, for a request, its SOAP action.
std::pair<std::optional<std::string>, std::string> GetXMLBodyToJSONTransform(NormalizedMsgInfo& rec,
                                                                             const ContentOptions& opts,
                                                                             std::string_view body, bool request);

}  // namespace dorrik
