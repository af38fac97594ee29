#include "record/route/chain.h"

namespace dorrik::route {

route::Handler chain(const std::vector<Middleware>& middlewares, route::Handler endpoint) {
  if (middlewares.empty()) return endpoint;
  route::Handler h = middlewares.back()(std::move(endpoint));
  for (size_t i = middlewares.size() - 1; i-- > 0;) h = middlewares[i](std::move(h));
  return h;
}

ChainHandler Middlewares::Handler(route::Handler h) const {
  ChainHandler c;
  c.Middlewares = *this;
  c.Endpoint = h;
  c.chain = chain(*this, std::move(h));
  return c;
}

}  // namespace dorrik::route
