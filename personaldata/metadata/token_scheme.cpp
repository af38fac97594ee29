/*
 * Classifies a token text by its opening word alone and counts each recognised scheme as it
 * answers.
 */
#include "personaldata/metadata/token_scheme.h"

#include "core/settings/parse.h"
#include "core/stats/stats_records.h"

namespace dorrik {

MetaDataTokenSchemeType _metaDataGetSchemeType(std::string_view token) {
  // "Basically" is basic too: nothing past the fifth character is looked at.
  if (token.size() >= 5 && settings::EqualsIgnoreCase(token.substr(0, 5), "basic")) {
    Inc(MetaDataStats.BasicTokenDetected);
    return MetaDataTokenSchemeType::basic;
  }
  if (token.size() >= 6 && settings::EqualsIgnoreCase(token.substr(0, 6), "bearer")) {
    Inc(MetaDataStats.BearerTokenDetected);
    return MetaDataTokenSchemeType::bearer;
  }
  return MetaDataTokenSchemeType::MetaDataTokenSchemeNone;
}

}  // namespace dorrik
