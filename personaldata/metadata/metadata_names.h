// The texts of configured locations and of detected token forms.
#pragma once

#include <string>
#include <string_view>

#include "record/metadata_types.h"

namespace dorrik {

// The display text of a location: its location name, then "." and the
// sub-location when there is one, then "." and the claim key when both are
// set ("Request.Header.Authorization.sub"). A null location gives
// "Invalid Location". It is the value of the "_source" metadata keys.
std::string metaDataLocationTypeToString(const MetaDataType* location);

// The token kind a configuration's "type" word names: jwt when the word
// contains "jwt" (as written), else a raw value.
MetaDataTokenType metaDataConfigTokenTypeStringToType(std::string_view word);

// "basic", "bearer", else "".
std::string_view metaDataTokenSchemeToString(MetaDataTokenSchemeType scheme);
// "jwt", else "".
std::string_view metaDataTokenTypeToString(MetaDataTokenType type);
// The format text of a detected token: "basic.jwt" or "bearer.jwt" when
// both parts have a text, the one that has otherwise ("basic", "bearer",
// "jwt"), and "custom" when neither has.
std::string _metaDataTokenFormatToString(MetaDataTokenFormatType format);

}  // namespace dorrik
