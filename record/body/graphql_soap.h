// The GraphQL and SOAP refinements of the body step. A recognised call adds
// its operation to the record's paths so that every later stage sees one API
// per operation.
//
// Recognition itself is not written yet: processGraphQLRequest answers
// "not GraphQL" and the SOAP action is always empty, so XML requests are
// plain XML.
#pragma once

#include <string>

#include <boost/json/object.hpp>

#include "record/body/content_options.h"
#include "record/normalized_msg_info.h"

namespace dorrik {

// True when the request was recognised as GraphQL and handled; the caller
// then skips the Content-Type rules for the request.
bool processGraphQLRequest(NormalizedMsgInfo& rec);

// The SOAP action of a request whose body read as the XML map `map`.
std::string GetSOAPAction(NormalizedMsgInfo& rec, const ContentOptions& opts, const boost::json::object& map);

// Marks a request with a SOAP action as a SOAP call.
void ApplySOAPAction(NormalizedMsgInfo& rec, const std::string& action);

}  // namespace dorrik
