// The rule-side view of a transaction: what operators, actions and macros
// may read and write while a rule is evaluated.
#pragma once

#include <functional>
#include <string_view>

#include "brackwin/internal/collections/collection.h"
#include "brackwin/types/rule_phase.h"
#include "brackwin/types/rule_variable.h"

namespace brackwin::debuglog {
class Logger;
}
namespace brackwin::types {
struct Interruption;
}

namespace brackwin::plugintypes {

// One collection per rule variable. The order of the accessors is the order
// in which All() visits them.
class TransactionVariables {
 public:
  virtual ~TransactionVariables() = default;

  virtual collection::Keyed* Args() = 0;
  virtual collection::Collection* ArgsCombinedSize() = 0;
  virtual collection::Map* ArgsGet() = 0;
  virtual collection::Collection* ArgsGetNames() = 0;
  virtual collection::Collection* ArgsNames() = 0;
  virtual collection::Map* ArgsPath() = 0;
  virtual collection::Map* ArgsPost() = 0;
  virtual collection::Collection* ArgsPostNames() = 0;
  virtual collection::Single* Duration() = 0;
  virtual collection::Map* Env() = 0;
  virtual collection::Map* Files() = 0;
  virtual collection::Single* FilesCombinedSize() = 0;
  virtual collection::Map* FilesNames() = 0;
  virtual collection::Map* FilesSizes() = 0;
  virtual collection::Map* FilesTmpContent() = 0;
  virtual collection::Map* FilesTmpNames() = 0;
  virtual collection::Single* FullRequestLength() = 0;
  virtual collection::Map* Geo() = 0;
  virtual collection::Single* HighestSeverity() = 0;
  virtual collection::Single* InboundDataError() = 0;
  virtual collection::Single* MatchedVar() = 0;
  virtual collection::Single* MatchedVarName() = 0;
  virtual collection::Map* MatchedVars() = 0;
  virtual collection::Collection* MatchedVarsNames() = 0;
  virtual collection::Single* MultipartDataAfter() = 0;
  virtual collection::Map* MultipartFilename() = 0;
  virtual collection::Map* MultipartName() = 0;
  virtual collection::Map* MultipartPartHeaders() = 0;
  virtual collection::Single* OutboundDataError() = 0;
  virtual collection::Single* QueryString() = 0;
  virtual collection::Single* RemoteAddr() = 0;
  virtual collection::Single* RemoteHost() = 0;
  virtual collection::Single* RemotePort() = 0;
  virtual collection::Single* RequestBodyError() = 0;
  virtual collection::Single* RequestBodyErrorMsg() = 0;
  virtual collection::Single* RequestBodyProcessor() = 0;
  virtual collection::Single* RequestBodyProcessorError() = 0;
  virtual collection::Single* RequestBodyProcessorErrorMsg() = 0;
  virtual collection::Single* RequestBasename() = 0;
  virtual collection::Single* RequestBody() = 0;
  virtual collection::Single* RequestBodyLength() = 0;
  virtual collection::Map* RequestCookies() = 0;
  virtual collection::Collection* RequestCookiesNames() = 0;
  virtual collection::Single* RequestFilename() = 0;
  virtual collection::Map* RequestHeaders() = 0;
  virtual collection::Collection* RequestHeadersNames() = 0;
  virtual collection::Single* RequestLine() = 0;
  virtual collection::Single* RequestMethod() = 0;
  virtual collection::Single* RequestProtocol() = 0;
  virtual collection::Single* RequestURI() = 0;
  virtual collection::Single* RequestURIRaw() = 0;
  virtual collection::Map* RequestXML() = 0;
  virtual collection::Single* ResponseBody() = 0;
  virtual collection::Single* ResponseContentLength() = 0;
  virtual collection::Single* ResponseContentType() = 0;
  virtual collection::Map* ResponseHeaders() = 0;
  virtual collection::Collection* ResponseHeadersNames() = 0;
  virtual collection::Single* ResponseProtocol() = 0;
  virtual collection::Single* ResponseStatus() = 0;
  virtual collection::Map* ResponseXML() = 0;
  virtual collection::Map* ResponseArgs() = 0;
  virtual collection::Single* ResponseBodyProcessor() = 0;
  virtual collection::Map* Rule() = 0;
  virtual collection::Single* ServerAddr() = 0;
  virtual collection::Single* ServerName() = 0;
  virtual collection::Single* ServerPort() = 0;
  virtual collection::Single* StatusLine() = 0;
  virtual collection::Map* TX() = 0;
  virtual collection::Single* UniqueID() = 0;
  virtual collection::Single* UrlencodedError() = 0;
  virtual collection::Map* XML() = 0;

  // Visits each variable and its collection in accessor order; stops when
  // the visitor returns false.
  virtual void All(
      const std::function<bool(variables::RuleVariable, collection::Collection&)>& visit) = 0;
};

class TransactionState {
 public:
  virtual ~TransactionState() = default;

  // Stores `value` as TX:<index>, but only while the rule under evaluation
  // captures.
  virtual void CaptureField(int index, std::string_view value) = 0;
  // Whether the rule under evaluation has the capture action.
  virtual bool Capturing() const = 0;
  // The collection of a variable; the empty collection for variables this
  // engine does not fill, null for JSON.
  virtual collection::Collection* Collection(variables::RuleVariable variable) = 0;
  virtual debuglog::Logger& DebugLogger() = 0;
  virtual std::string_view ID() const = 0;
  // Stores the interruption while the rule engine is On.
  virtual void Interrupt(const types::Interruption& interruption) = 0;
  // The phase evaluated last.
  virtual types::RulePhase LastPhase() const = 0;
  virtual TransactionVariables& Variables() = 0;
};

}  // namespace brackwin::plugintypes
