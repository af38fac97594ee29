/*
 * Maps a body kind to its protocol name; kinds without one, ContentUnknown included, count as
 * "rest".
 */
#include "record/enums.h"

namespace dorrik {

std::string_view ProtoType(ContentIdentifierType t) {
  switch (t) {
    case ContentIdentifierType::ContentSOAP: return "soap";
    case ContentIdentifierType::ContentGraphQL: return "graphql";
    case ContentIdentifierType::ContentMCP: return "mcp";
    default: return "rest";
  }
}

}  // namespace dorrik
