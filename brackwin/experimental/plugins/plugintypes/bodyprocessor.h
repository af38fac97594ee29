// A body processor turns a request or response body into rule variables.
#pragma once

#include <string>

#include "brackwin/internal/bodyprocessors/reader.h"

namespace brackwin::brackwinwaf {
class TransactionVariables;
}

namespace brackwin::plugintypes {

struct BodyProcessorOptions {
  std::string Mime;         // the body's content type
  std::string StoragePath;  // where uploaded files go; empty: TMPDIR or /tmp
  int FileMode = 0;
  int DirMode = 0;
};

class BodyProcessor {
 public:
  virtual ~BodyProcessor() = default;
  // Both return an error text, empty on success.
  virtual std::string ProcessRequest(bodyprocessors::Reader& body, brackwinwaf::TransactionVariables& vars,
                                     const BodyProcessorOptions& options) = 0;
  virtual std::string ProcessResponse(bodyprocessors::Reader& body, brackwinwaf::TransactionVariables& vars,
                                      const BodyProcessorOptions& options) = 0;
};

}  // namespace brackwin::plugintypes
