/*
 * Each detail comes from a macro the build may define, with a fallback here otherwise.
 */
#include "core/startup/build_info.h"

#ifndef DORRIK_BUILD_DATE
#define DORRIK_BUILD_DATE "unknown"
#endif
#ifndef DORRIK_BUILDER
#define DORRIK_BUILDER "unknown"
#endif
#ifndef DORRIK_COMMIT
#define DORRIK_COMMIT "unknown"
#endif
#ifndef DORRIK_BUILD_NUMBER
#define DORRIK_BUILD_NUMBER "0"
#endif

namespace dorrik {

const BuildDetails& GetBuildDetails() {
  // The fields are views, so the macros must expand to string literals, which live as long as the
  // program.
  static const BuildDetails details{DORRIK_BUILD_DATE, DORRIK_BUILDER, DORRIK_COMMIT, DORRIK_BUILD_NUMBER};
  return details;
}

}  // namespace dorrik
