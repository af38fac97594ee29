// The configured metadata locations of an application, read from its
// policy for the Session module's per-application object.
//
// The application's "metadata" list names items ("user_id", "session_key",
// "response_code", ...) and, per item, an ordered list of locations, each
// with the API strings it applies to. The result keys the locations by API
// string and item name: request-side locations (request header, query,
// path parameter, request body) in one table, response-side ones
// (response header and body) in the other. API strings with a "*" pattern
// ("GET /users/*") are also inserted, per method, into a wildcard route
// tree, so that a record's path finds them.
//
// The "smartdetection" header lists give the lower-cased header names kept
// on upload; nothing on the traffic path reads them.
//
// Both readers only log what is missing or wrong (error level) and skip
// that piece: an update never fails. A member of another JSON type than
// the one expected counts as absent.
//
// These are the functions behind the session module's metadata table
// (identity/metadata_services.h), whose calls carry the same names; main
// installs them there.
#pragma once

#include "identity/metadata_services.h"

namespace dorrik {
struct SystemPolicyObject;
}

namespace dorrik::metadata {

// The request and response location tables and the wildcard tree (always
// a tree, empty when no API string has a pattern) from "metadata".
MetaDataConfigResult smartDetectionUpdateMetaDataConfig(const SystemPolicyObject& app);

// The request and response include-header tables from "smartdetection".
IncludeHeadersResult smartDetectionUpdateHeadersToPopulate(const SystemPolicyObject& app);

}  // namespace dorrik::metadata
