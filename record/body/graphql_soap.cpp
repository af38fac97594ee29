#include "record/body/graphql_soap.h"

namespace dorrik {

bool processGraphQLRequest(NormalizedMsgInfo&) { return false; }

std::string GetSOAPAction(NormalizedMsgInfo&, const ContentOptions&, const boost::json::object&) { return {}; }

void ApplySOAPAction(NormalizedMsgInfo&, const std::string&) {}

}  // namespace dorrik
