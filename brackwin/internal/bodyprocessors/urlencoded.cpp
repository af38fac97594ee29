/*
 * Turns a form-encoded request body into request variables. The body is split at '&' and the
 * values of each distinct name go to ArgsPost together, then the body and its length in bytes are
 * set from the same text. Response bodies set nothing.
 */
#include "brackwin/internal/bodyprocessors/bodyprocessors.h"
#include "brackwin/internal/brackwinwaf/transaction_variables.h"
#include "brackwin/internal/url/query.h"

namespace brackwin::bodyprocessors {
namespace {

class URLEncoded final : public plugintypes::BodyProcessor {
 public:
  std::string ProcessRequest(Reader& body, brackwinwaf::TransactionVariables& vars,
                             const plugintypes::BodyProcessorOptions&) override {
    std::string storage;
    std::string_view text, lasting;
    // Only a view the reader vouches for is passed on as lasting; text read through storage leaves
    // it empty.
    if (body.LastingView(&text)) {
      lasting = text;
    } else if (std::string err = ReadView(body, storage, &text); !err.empty()) {
      return err;
    }
    // Split in a buffer of the task's own, reused body after body; what
    // needs no decoding stays a view of the body.
    thread_local url::QueryPairs pairs;
    pairs.Parse(text, '&');
    for (const auto& name : pairs.Names())
      vars.ArgsPost()->SetViewsLasting(name.name, pairs.Values(name), lasting);
    // The buffer outlives this call, so its views of the body are dropped here.
    pairs.Clear();
    vars.RequestBodyLength()->Set(std::to_string(text.size()));
    vars.RequestBody()->Set(text);
    return {};
  }
  std::string ProcessResponse(Reader&, brackwinwaf::TransactionVariables&,
                              const plugintypes::BodyProcessorOptions&) override {
    return {};
  }
};

}  // namespace

std::unique_ptr<plugintypes::BodyProcessor> NewURLEncoded() { return std::make_unique<URLEncoded>(); }

}  // namespace brackwin::bodyprocessors
