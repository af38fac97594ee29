// The duplicate-key walk over a JSON text: reads the text once as a stream
// of tokens, without building a document, and stops at the first key that
// repeats inside one object.
//
// The token grammar is the streaming decoder's: delimiters, texts,
// numbers, true, false and null, with commas and colons checked and
// consumed between them; only the first value of the text is read and
// whatever follows it is ignored. Keys are compared after unescaping (bad
// UTF-8 read as U+FFFD), exactly, whatever their values.
//
// The walk keeps its own stack, so a body nested as deep as its size
// allows never touches the thread's stack.
//
//   JsonWalkResult r = checkJSON(body);
//   if (!r.ok) ... r.error, r.failureCount
//   else if (r.duplicate) ... *r.duplicate is "a.0.b"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dorrik {

struct JsonWalkResult {
  bool ok = true;
  std::string error;  // the failed token read, when !ok
  // How often the failure is counted: once where the token read failed
  // and once more at each array level it passed through (object levels
  // pass it on without counting). The whole-body count is the caller's.
  uint64_t failureCount = 0;
  // Whether an object level passed the failure on (it logs "CheckJSON
  // failed:" then).
  bool failedInsideObject = false;
  // The path of the first repeated key: keys and array positions from the
  // root, joined with ".".
  std::optional<std::string> duplicate;
};

JsonWalkResult checkJSON(std::string_view body);

}  // namespace dorrik
