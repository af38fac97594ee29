// The operator command that shows the learned identity locations
// ("dp-dumplocationcache"): for one application, the locations each of
// the four caches learned for one API id, or per API id the number of
// locations each cache holds.
#pragma once

#include <string>

namespace dorrik::commands {

void RegisterLocationCacheCommands();

// The command's reply for a request body: the status and the JSON text.
struct LocationCacheReply {
  int status = 200;
  std::string json;
};
LocationCacheReply DumpLocationCache(const std::string& body);

}  // namespace dorrik::commands
