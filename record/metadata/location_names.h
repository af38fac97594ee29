// The names of the metadata locations.
//
// A location has two names: its display name, which the configuration's
// location texts and the log lines use, and its long name, which prefixes
// the keys of the record's token data ("Request.Header.Authorization").
// They agree for every location; they differ only for a value outside the
// enumeration, which has an empty display name and the long name
// "UNKNOWN".
#pragma once

#include <string_view>

#include "record/metadata_types.h"

namespace dorrik {

// "Unknown.Location", "Request.Header", ... "Composite"; "" for a value
// outside the enumeration.
std::string_view MetaDataLocationName(MetaDataLocation location);

// As MetaDataLocationName, but "UNKNOWN" for a value outside the
// enumeration.
std::string_view metaDataLocationToLongStringType(MetaDataLocation location);

}  // namespace dorrik
