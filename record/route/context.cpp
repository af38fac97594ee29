#include "record/route/context.h"

namespace dorrik::route {

void Context::Reset() {
  Routes = nullptr;
  RoutePath.clear();
  RouteMethod.clear();
  RoutePatterns.clear();
  URLParams.Keys.clear();
  URLParams.Values.clear();
  routePattern = {};
  routeParams.Keys.clear();
  routeParams.Values.clear();
  methodNotAllowed = false;
  parentCtx = nullptr;
}

std::string_view Context::URLParam(std::string_view key) const {
  for (size_t k = URLParams.Keys.size(); k-- > 0;) {
    if (URLParams.Keys[k] == key) {
      // Keys come from the matched pattern and values from the positions
      // passed; a key without its value reads empty.
      return k < URLParams.Values.size() ? URLParams.Values[k] : std::string_view();
    }
  }
  return {};
}

std::string Context::RoutePattern() const {
  std::string rp;
  for (std::string_view p : RoutePatterns) rp.append(p);
  for (;;) {
    size_t pos = rp.find("/*/");
    if (pos == std::string::npos) return rp;
    // One left-to-right pass replacing every non-overlapping "/*/".
    std::string out;
    out.reserve(rp.size());
    size_t from = 0;
    while (pos != std::string::npos) {
      out.append(rp, from, pos - from);
      out.push_back('/');
      from = pos + 3;
      pos = rp.find("/*/", from);
    }
    out.append(rp, from, std::string::npos);
    rp = std::move(out);
  }
}

}  // namespace dorrik::route
