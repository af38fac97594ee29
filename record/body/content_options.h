// The per-application options that decide how a record's bodies are read,
// taken once per record from the option table in force.
#pragma once

#include <memory>
#include <string_view>

#include <re2/re2.h>

#include "core/config/per_app_config.h"

namespace dorrik {

struct ContentOptions {
  bool detect_unknown = false;       // "detect-unknown-content-type"
  bool replace_single_quotes = false;  // "json-replace-single-quotes"
  bool parse_multipart = false;      // "parse-multipart"
  bool extract_soap_action_header = false;  // "extract-soap-action-header"
  std::shared_ptr<const re2::RE2> recheck_req;   // "recheck-req-content-type-regex"
  std::shared_ptr<const re2::RE2> recheck_resp;  // "recheck-resp-content-type-regex"
};

// The options of `app`; an application without an entry, or an option that
// is absent or of another kind, is off.
ContentOptions ContentOptionsFor(std::string_view app);

}  // namespace dorrik
