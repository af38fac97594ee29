// The GraphQL and SOAP refinements of the body step. A recognised call adds
// its operation to the record's paths ("::" and the operation), so that
// every later stage sees one API per operation. Only requests are refined.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "record/body/content_options.h"
#include "record/normalized_msg_info.h"

namespace dorrik {

// True when the request was recognised as GraphQL and handled; the caller
// then skips the Content-Type rules for the request. A candidate's path
// holds "/graphql" or "/gql"; its query comes from an application/graphql
// body (its first 500 bytes), the "query" member of a JSON body (read
// leniently) or of a multipart body's JSON form. The action appended to
// the paths is "mutation" or "query", "::" and the first selected field.
bool processGraphQLRequest(NormalizedMsgInfo& rec, const ContentOptions& opts);

// The action named by the SOAPAction request header: unquoted, its request
// URI when it reads as a URL, then normalized as a path without the leading
// '/'. Empty when there is none.
std::string GetSOAPActionFromHeader(NormalizedMsgInfo& rec);

// The action named by the SOAP Body's value in the XML map: the first child
// element in document order (attribute keys and "#text" never count).
std::string GetSOAPActionFromBodyMap(NormalizedMsgInfo& rec, const boost::json::value& body);

// The SOAP action of a request whose body read as the XML map `map`: the
// header's when "extract-soap-action-header" is on and it names one, else
// the Body's.
std::string GetSOAPAction(NormalizedMsgInfo& rec, const ContentOptions& opts, const boost::json::object& map);

// Appends "::" and the operation to the paths: lower-cased to `Uri`, as
// found to `RawUri` (which first loses one trailing '/' unless it is "/").
void AppendOperationToPaths(NormalizedMsgInfo& rec, std::string_view operation);

// Marks a request as a SOAP call with `action` (non-empty) or leaves it
// plain XML; sets `ContentType` either way.
void ApplySOAPAction(NormalizedMsgInfo& rec, const std::string& action);

}  // namespace dorrik
