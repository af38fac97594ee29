/*
 * Holds the collections behind one transaction's variables, finds them by variable id, walks them
 * in a fixed order and empties them for the next transaction. The matched-variable and rule
 * collections are filled late: a match is first noted as a reference to its record in a MatchList,
 * and the collections are written from those notes when a lookup wants them. A list's notes
 * therefore have to be written or dropped before its records change. The notes, the count already
 * written and the last match still to be shown sit in matched_, which the noting, dropping,
 * writing and reset methods share.
 */
#include "brackwin/internal/brackwinwaf/transaction_variables.h"

#include <array>
#include <string>

#include "brackwin/internal/brackwinwaf/match_recording.h"
#include "brackwin/internal/brackwinwaf/rule.h"

namespace brackwin::brackwinwaf {

namespace {

// A variable's name followed by the colon that joins it to a key, as
// given and in lookup form: how MATCHED_VAR_NAME and MATCHED_VARS keys
// begin.
struct NamePrefix {
  // Both forms end in the colon, which HeadOf counts on when it cuts one character for a match
  // without a key.
  std::string name;   // "ARGS:"
  std::string lower;  // "args:"
};

// The table is built once, on the first call; later calls only index it. It is static, so views
// into its strings stay good after the call returns. The index is not checked, so v has to be
// below 256.
const NamePrefix& PrefixOf(variables::RuleVariable v) {
  static const std::array<NamePrefix, 256> prefixes = [] {
    std::array<NamePrefix, 256> table;
    for (size_t i = 0; i < table.size(); ++i) {
      NamePrefix& p = table[i];
      p.name.assign(variables::Name(static_cast<variables::RuleVariable>(i)));
      p.name.push_back(':');
      p.lower = p.name;
      // Plain ASCII lowering that ignores the locale: 'A' (65) becomes 'a' (97), while the colon
      // and underscores stay as they are.
      for (char& c : p.lower) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
    }
    return table;
  }();
  return prefixes[v];
}

// The head a match's name starts with: the variable's name and a colon
// before a key, the bare name without one.
std::string_view HeadOf(variables::RuleVariable v, bool keyed, bool lower) {
  const NamePrefix& prefix = PrefixOf(v);
  // Both branches are strings in the static table, so the conditional yields a reference to one of
  // them and the view does not point at a temporary.
  std::string_view head = lower ? prefix.lower : prefix.name;
  // Turns "ARGS:" into "ARGS". There is a character to remove even for an empty name, because
  // PrefixOf appends the colon to each entry.
  if (!keyed) head.remove_suffix(1);
  return head;
}

// Strings kept from transaction to transaction, unless one grew past this.
constexpr size_t kKeptNoteBytes = 4 * 1024;

// The test is on capacity, not size: a string that once grew to 10000 bytes is given up even if it
// is short now, while one with 1000 bytes of capacity keeps its buffer for the next transaction.
void Release(std::string& s) {
  // clear() would leave the buffer allocated; swapping with an empty temporary frees it when the
  // temporary dies.
  if (s.capacity() > kKeptNoteBytes) std::string().swap(s);
  else s.clear();
}

}  // namespace

// The combined and names collections are built over the others and keep pointing at them, so
// members have to be declared in the header after those they use: C++ initializes in declaration
// order, whatever the order here. ARGS spans the get, post and path arguments, ARGS_COMBINED_SIZE
// only get and post. The path names carry the ArgsNames id and are reached through argsNames_, as
// no lookup case returns them alone.
TransactionVariables::TransactionVariables()
    : args_(variables::Args, {&argsGet_, &argsPost_, &argsPath_}),
      argsCombinedSize_(variables::ArgsCombinedSize, {&argsGet_, &argsPost_}),
      argsGetNames_(argsGet_.Names(variables::ArgsGetNames)),
      argsPostNames_(argsPost_.Names(variables::ArgsPostNames)),
      argsPathNames_(argsPath_.Names(variables::ArgsNames)),
      argsNames_(variables::ArgsNames, {argsGetNames_.get(), argsPostNames_.get(), argsPathNames_.get()}),
      matchedVarsNames_(matchedVars_.Names(variables::MatchedVarsNames)),
      requestCookiesNames_(requestCookies_.Names(variables::RequestCookiesNames)),
      requestHeadersNames_(requestHeaders_.Names(variables::RequestHeadersNames)),
      responseHeadersNames_(responseHeaders_.Names(variables::ResponseHeadersNames)) {
  // Fills the direct table of collection pointers. They point into this object, so a bytewise or
  // memberwise copy of the table would still refer to the original's members.
  for (int v = 0; v < static_cast<int>(by_variable_.size()); ++v) {
    const auto variable = static_cast<variables::RuleVariable>(v);
    switch (variable) {
      // The matched and rule ids are left out because their collections may be waiting to be
      // written; a pointer taken straight from the table would skip that step. Json is left out
      // too, as LookupApart has no collection for it.
      case variables::MatchedVar:
      case variables::MatchedVarName:
      case variables::MatchedVars:
      case variables::MatchedVarsNames:
      case variables::Rule:
      case variables::Json:
        break;
      default:
        by_variable_[static_cast<size_t>(v)] = LookupApart(variable);
    }
  }
}

// Visits in the order written below and stops as soon as visit returns false. A variable added to
// the class needs its own line here as well as a case in LookupApart and a reset in Reset.
void TransactionVariables::All(
    const std::function<bool(variables::RuleVariable, collection::Collection&)>& visit) {
  if (!visit(variables::Args, *Args())) return;
  if (!visit(variables::ArgsCombinedSize, *ArgsCombinedSize())) return;
  if (!visit(variables::ArgsGet, *ArgsGet())) return;
  if (!visit(variables::ArgsGetNames, *ArgsGetNames())) return;
  if (!visit(variables::ArgsNames, *ArgsNames())) return;
  if (!visit(variables::ArgsPath, *ArgsPath())) return;
  if (!visit(variables::ArgsPost, *ArgsPost())) return;
  if (!visit(variables::ArgsPostNames, *ArgsPostNames())) return;
  if (!visit(variables::Duration, *Duration())) return;
  if (!visit(variables::Env, *Env())) return;
  if (!visit(variables::Files, *Files())) return;
  if (!visit(variables::FilesCombinedSize, *FilesCombinedSize())) return;
  if (!visit(variables::FilesNames, *FilesNames())) return;
  if (!visit(variables::FilesSizes, *FilesSizes())) return;
  if (!visit(variables::FilesTmpContent, *FilesTmpContent())) return;
  if (!visit(variables::FilesTmpnames, *FilesTmpNames())) return;
  if (!visit(variables::FullRequestLength, *FullRequestLength())) return;
  if (!visit(variables::Geo, *Geo())) return;
  if (!visit(variables::HighestSeverity, *HighestSeverity())) return;
  if (!visit(variables::InboundDataError, *InboundDataError())) return;
  if (!visit(variables::MatchedVar, *MatchedVar())) return;
  if (!visit(variables::MatchedVarName, *MatchedVarName())) return;
  if (!visit(variables::MatchedVars, *MatchedVars())) return;
  if (!visit(variables::MatchedVarsNames, *MatchedVarsNames())) return;
  if (!visit(variables::MultipartDataAfter, *MultipartDataAfter())) return;
  if (!visit(variables::MultipartFilename, *MultipartFilename())) return;
  if (!visit(variables::MultipartName, *MultipartName())) return;
  if (!visit(variables::MultipartPartHeaders, *MultipartPartHeaders())) return;
  if (!visit(variables::OutboundDataError, *OutboundDataError())) return;
  if (!visit(variables::QueryString, *QueryString())) return;
  if (!visit(variables::RemoteAddr, *RemoteAddr())) return;
  if (!visit(variables::RemoteHost, *RemoteHost())) return;
  if (!visit(variables::RemotePort, *RemotePort())) return;
  if (!visit(variables::ReqbodyError, *RequestBodyError())) return;
  if (!visit(variables::ReqbodyErrorMsg, *RequestBodyErrorMsg())) return;
  if (!visit(variables::ReqbodyProcessor, *RequestBodyProcessor())) return;
  if (!visit(variables::ReqbodyProcessorError, *RequestBodyProcessorError())) return;
  if (!visit(variables::ReqbodyProcessorErrorMsg, *RequestBodyProcessorErrorMsg())) return;
  if (!visit(variables::RequestBasename, *RequestBasename())) return;
  if (!visit(variables::RequestBody, *RequestBody())) return;
  if (!visit(variables::RequestBodyLength, *RequestBodyLength())) return;
  if (!visit(variables::RequestCookies, *RequestCookies())) return;
  if (!visit(variables::RequestCookiesNames, *RequestCookiesNames())) return;
  if (!visit(variables::RequestFilename, *RequestFilename())) return;
  if (!visit(variables::RequestHeaders, *RequestHeaders())) return;
  if (!visit(variables::RequestHeadersNames, *RequestHeadersNames())) return;
  if (!visit(variables::RequestLine, *RequestLine())) return;
  if (!visit(variables::RequestMethod, *RequestMethod())) return;
  if (!visit(variables::RequestProtocol, *RequestProtocol())) return;
  if (!visit(variables::RequestUri, *RequestURI())) return;
  if (!visit(variables::RequestUriRaw, *RequestURIRaw())) return;
  if (!visit(variables::RequestXml, *RequestXML())) return;
  if (!visit(variables::ResponseBody, *ResponseBody())) return;
  if (!visit(variables::ResponseContentLength, *ResponseContentLength())) return;
  if (!visit(variables::ResponseContentType, *ResponseContentType())) return;
  if (!visit(variables::ResponseHeaders, *ResponseHeaders())) return;
  if (!visit(variables::ResponseHeadersNames, *ResponseHeadersNames())) return;
  if (!visit(variables::ResponseProtocol, *ResponseProtocol())) return;
  if (!visit(variables::ResponseStatus, *ResponseStatus())) return;
  if (!visit(variables::ResponseXml, *ResponseXML())) return;
  if (!visit(variables::ResponseArgs, *ResponseArgs())) return;
  if (!visit(variables::ResBodyProcessor, *ResponseBodyProcessor())) return;
  if (!visit(variables::Rule, *Rule())) return;
  if (!visit(variables::ServerAddr, *ServerAddr())) return;
  if (!visit(variables::ServerName, *ServerName())) return;
  if (!visit(variables::ServerPort, *ServerPort())) return;
  if (!visit(variables::StatusLine, *StatusLine())) return;
  if (!visit(variables::Tx, *TX())) return;
  if (!visit(variables::UniqueId, *UniqueID())) return;
  if (!visit(variables::UrlencodedError, *UrlencodedError())) return;
  if (!visit(variables::Xml, *XML())) return;
}

// Resolves an id by switch, both to fill the table in the constructor and for ids the table leaves
// out. It is not a pure lookup: the matched ids go through LookupMatched, which writes pending
// matches before returning.
collection::Collection* TransactionVariables::LookupApart(variables::RuleVariable variable) {
  switch (variable) {
    case variables::Args: return &args_;
    case variables::ArgsCombinedSize: return &argsCombinedSize_;
    case variables::ArgsGet: return &argsGet_;
    case variables::ArgsGetNames: return argsGetNames_.get();
    case variables::ArgsNames: return &argsNames_;
    case variables::ArgsPath: return &argsPath_;
    case variables::ArgsPost: return &argsPost_;
    case variables::ArgsPostNames: return argsPostNames_.get();
    case variables::Duration: return &duration_;
    case variables::Env: return &env_;
    case variables::Files: return &files_;
    case variables::FilesCombinedSize: return &filesCombinedSize_;
    case variables::FilesNames: return &filesNames_;
    case variables::FilesSizes: return &filesSizes_;
    case variables::FilesTmpContent: return &filesTmpContent_;
    case variables::FilesTmpnames: return &filesTmpNames_;
    case variables::FullRequestLength: return &fullRequestLength_;
    case variables::Geo: return &geo_;
    case variables::HighestSeverity: return &highestSeverity_;
    case variables::InboundDataError: return &inboundDataError_;
    case variables::MatchedVar:
    case variables::MatchedVarName:
    case variables::MatchedVars:
    case variables::MatchedVarsNames: return LookupMatched(variable);
    case variables::MultipartDataAfter: return &multipartDataAfter_;
    case variables::MultipartFilename: return &multipartFilename_;
    case variables::MultipartName: return &multipartName_;
    case variables::MultipartPartHeaders: return &multipartPartHeaders_;
    case variables::OutboundDataError: return &outboundDataError_;
    case variables::QueryString: return &queryString_;
    case variables::RemoteAddr: return &remoteAddr_;
    case variables::RemoteHost: return &remoteHost_;
    case variables::RemotePort: return &remotePort_;
    case variables::ReqbodyError: return &reqbodyError_;
    case variables::ReqbodyErrorMsg: return &reqbodyErrorMsg_;
    case variables::ReqbodyProcessor: return &reqbodyProcessor_;
    case variables::ReqbodyProcessorError: return &reqbodyProcessorError_;
    case variables::ReqbodyProcessorErrorMsg: return &reqbodyProcessorErrorMsg_;
    case variables::RequestBasename: return &requestBasename_;
    case variables::RequestBody: return &requestBody_;
    case variables::RequestBodyLength: return &requestBodyLength_;
    case variables::RequestCookies: return &requestCookies_;
    case variables::RequestCookiesNames: return requestCookiesNames_.get();
    case variables::RequestFilename: return &requestFilename_;
    case variables::RequestHeaders: return &requestHeaders_;
    case variables::RequestHeadersNames: return requestHeadersNames_.get();
    case variables::RequestLine: return &requestLine_;
    case variables::RequestMethod: return &requestMethod_;
    case variables::RequestProtocol: return &requestProtocol_;
    case variables::RequestUri: return &requestURI_;
    case variables::RequestUriRaw: return &requestURIRaw_;
    case variables::RequestXml: return &requestXML_;
    case variables::ResponseBody: return &responseBody_;
    case variables::ResponseContentLength: return &responseContentLength_;
    case variables::ResponseContentType: return &responseContentType_;
    case variables::ResponseHeaders: return &responseHeaders_;
    case variables::ResponseHeadersNames: return responseHeadersNames_.get();
    case variables::ResponseProtocol: return &responseProtocol_;
    case variables::ResponseStatus: return &responseStatus_;
    case variables::ResponseXml: return &responseXML_;
    case variables::ResponseArgs: return &responseArgs_;
    case variables::ResBodyProcessor: return &resBodyProcessor_;
    case variables::Rule: return Rule();
    case variables::ServerAddr: return &serverAddr_;
    case variables::ServerName: return &serverName_;
    case variables::ServerPort: return &serverPort_;
    case variables::StatusLine: return &statusLine_;
    case variables::Tx: return &tx_;
    case variables::UniqueId: return &uniqueID_;
    case variables::UrlencodedError: return &urlencodedError_;
    // Shares its collection with RequestXml, so a change made through either id shows under both.
    case variables::Xml: return &requestXML_;
    // The one id that yields null here, so a caller that may pass it has to check the result.
    case variables::Json:
      return nullptr;
    default:
      // Ids without a case get a shared placeholder collection instead of null, so they can be
      // used without a check.
      return &noop_;
  }
}

// Points at rule r and takes a share of ownership only where it is needed. When IsGroupOwned
// holds, just the raw pointer is kept, and the rule has to be kept alive by its group.
void TransactionVariables::HeldRule::HoldAnew(const std::shared_ptr<const brackwinwaf::Rule>& o,
                                              const brackwinwaf::Rule& r) {
  rule = &r;
  if (IsGroupOwned(o, r)) {
    // A share left from an earlier rule would keep that rule's owner alive for no reason.
    if (owner) owner.reset();
  } else {
    // The aliasing constructor: the result points at r but shares the reference count of o, so r
    // lives as long as the object o owns. If o is empty, nothing is kept alive.
    owner = std::shared_ptr<const brackwinwaf::Rule>(o, &r);
  }
}

// Fills the RULE collection from the noted rule fields, at most once until rule_written_ is
// cleared again. Putting it off spares building these strings when nobody reads them.
void TransactionVariables::WriteRuleCollection() {
  if (rule_written_) return;
  rule_written_ = true;
  const RuleFields& f = rule_fields_;
  if (!f.current) return;
  const brackwinwaf::Rule& r = *f.current.rule;
  // A rule without an id of its own reports its parent's: ID_ 0 with ParentID_ 120 gives "120".
  rule_.SetIndex("id", 0, std::to_string(r.ID_ != 0 ? r.ID_ : r.ParentID_));
  // The rule supplying msg, like the one supplying logdata, is tracked apart from the current
  // rule, and its Msg has to be non-null whenever f.msg is set.
  if (f.msg) rule_.SetIndex("msg", 0, f.msg->Msg->String());
  rule_.SetIndex("rev", 0, r.Rev_);
  if (f.logdata) rule_.SetIndex("logdata", 0, f.logdata->LogData->String());
  rule_.SetIndex("severity", 0, r.Severity_.String());
}

// Notes the last record of list, which must not be empty, without copying its key or value. The
// note holds the list's address and an index, so the list has to stay in place with that record
// unchanged until the note is written or dropped. lower_is_key is the caller's word that the key
// is already lower case, which saves the comparison.
[[gnu::flatten]] void TransactionVariables::NoteMatch(const MatchList& list, std::string_view lower_key, bool hidden,
                                                     bool lower_is_key) {
  const types::MatchData& md = list.back();
  MatchNote n{&list, static_cast<uint32_t>(list.size() - 1), 0, 0, true, hidden};
  // The lower form is stored only where it differs from the key; otherwise the record's own key
  // serves for both. An empty key needs none, since the writer skips it.
  if (!lower_is_key && !md.Key_.empty() && lower_key != md.Key_) {
    n.same_lower = false;
    // Taken before the append, so it marks where this key starts. With 5 bytes stored already,
    // "Id" noted with "id" gets lower_at 5 and lower_size 2, and the buffer grows to 7. An offset
    // survives the buffer's reallocation, where a pointer would not.
    n.lower_at = static_cast<uint32_t>(matched_.lower_keys.size());
    n.lower_size = static_cast<uint32_t>(lower_key.size());
    matched_.lower_keys.append(lower_key);
  }
  matched_.notes.push_back(n);
  matched_.var_pending = true;
}

// Forgets the noted matches while saving what MATCHED_VAR still has to show. var_pending stays
// set, so the next write falls back on the saved last_ fields unless a newer match has been noted
// by then.
[[gnu::flatten]] void TransactionVariables::DropMatchNotes() {
  MatchedNotes& m = matched_;
  // A pending MATCHED_VAR with notes is the last note's: notes are
  // written together with it.
  if (m.var_pending) {
    // The last match is yet to be shown by MATCHED_VAR and
    // MATCHED_VAR_NAME: kept apart from the record it was noted in.
    const MatchNote& n = m.notes.back();
    const types::MatchData& md = n.list->Record(n.index);
    m.last_bare = false;
    m.last_variable = md.Variable_;
    strings::AssignView(m.last_key, md.Key_);
    // The hidden marker is applied at this point because the note that carries the flag is about
    // to be cleared.
    strings::AssignView(m.last_value, n.hidden ? kHiddenValue : std::string_view(md.Value_));
  }
  m.notes.clear();
  if (!m.lower_keys.empty()) m.lower_keys.clear();
  // Has to go back to zero along with the notes, or the next write would skip that many new ones.
  m.written = 0;
  // matchedVars_ keeps its old entries for now; the next write empties it before adding, which
  // saves the work if nobody reads it.
  m.empty_vars = true;
}

// Brings the matched collections up to date with the notes. Only notes from `written` on are
// added, so repeated calls add nothing twice: with 3 written and 5 noted, the loop handles indexes
// 3 and 4. After it, name and value still describe the last match, which is what MATCHED_VAR and
// MATCHED_VAR_NAME show.
void TransactionVariables::WriteMatchedCollections() {
  MatchedNotes& m = matched_;
  // Must come before the loop, or new matches would join those that were dropped.
  if (m.empty_vars) {
    matchedVars_.Reset();
    m.empty_vars = false;
  }
  std::string_view name, value;
  // Worked out before `written` moves up, as afterwards the two counts are equal and could not
  // tell whether the loop set name and value.
  const bool from_notes = m.written != m.notes.size();
  for (size_t i = m.written; i < m.notes.size(); ++i) {
    const MatchNote& n = m.notes[i];
    const types::MatchData& md = n.list->Record(n.index);
    const std::string_view key = md.Key_;
    const bool keyed = !key.empty();
    std::string_view lower_key;
    // For ARGS with key "Id" and value "5" the lookup form is "args:" plus "id", the stored name
    // "ARGS:Id", and MATCHED_VAR becomes "5".
    if (keyed) lower_key = n.same_lower ? key : std::string_view(m.lower_keys).substr(n.lower_at, n.lower_size);
    value = n.hidden ? kHiddenValue : std::string_view(md.Value_);
    // The name is joined once, where MATCHED_VARS stores it, and copied
    // from there.
    name = matchedVars_.AddJoined(HeadOf(md.Variable_, keyed, true), lower_key, HeadOf(md.Variable_, keyed, false),
                                  key, value);
  }
  m.written = m.notes.size();
  if (m.var_pending) {
    if (!from_notes) {
      // A bare pending match has no record behind it: it shows the name of the Unknown variable
      // without a colon, and an empty value.
      if (m.last_bare) {
        m.last_name.assign(HeadOf(variables::Unknown, false, false));
        name = m.last_name;
        value = std::string_view("", 0);
      } else {
        // The dropped match's name is joined again from its saved parts; with no key, the head
        // comes without its colon.
        m.last_name.assign(HeadOf(m.last_variable, !m.last_key.empty(), false));
        m.last_name.append(m.last_key);
        name = m.last_name;
        value = m.last_value;
      }
    }
    matchedVar_.Set(value);
    matchedVarName_.Set(name);
    m.var_pending = false;
  }
}

// Pending matches are written before the pointer is handed out, so the caller reads current
// contents. A match noted later does not show through a pointer fetched earlier until the next
// write.
collection::Collection* TransactionVariables::LookupMatched(variables::RuleVariable variable) {
  WriteMatched();
  switch (variable) {
    case variables::MatchedVar: return &matchedVar_;
    case variables::MatchedVarName: return &matchedVarName_;
    case variables::MatchedVars: return &matchedVars_;
    // MATCHED_VARS_NAMES, which is built over matchedVars_ in the constructor and so needs no
    // writing of its own.
    default: return matchedVarsNames_.get();
  }
}

// To be called before list changes or goes away, while its records can still be read. Notes below
// `written` are passed over, since the write loop does not return to them.
void TransactionVariables::WriteMatchedBefore(const MatchList& list) {
  for (size_t i = matched_.written; i < matched_.notes.size(); ++i) {
    // One write covers the pending notes of other lists too, so the scan can end at the first hit.
    if (matched_.notes[i].list == &list) return WriteMatchedCollections();
  }
}

// Empties the state for the next transaction while keeping moderately sized buffers. Combined and
// names collections have no call here: they are built over the ones that are reset.
[[gnu::flatten]] void TransactionVariables::Reset() {
  MatchedNotes& m = matched_;
  m.notes.clear();
  Release(m.lower_keys);
  m.written = 0;
  // No delayed emptying is owed, because matchedVars_ is reset directly below.
  m.empty_vars = false;
  m.var_pending = false;
  m.last_variable = variables::Unknown;
  m.last_bare = false;
  Release(m.last_key);
  Release(m.last_value);
  Release(m.last_name);
  // The byte limit is divided by the note size to compare it with a capacity counted in notes; at
  // 32 bytes a note, for instance, up to 128 would be kept.
  if (m.notes.capacity() > kKeptNoteBytes / sizeof(MatchNote)) std::vector<MatchNote>().swap(m.notes);
  rule_fields_ = RuleFields{};
  // With no rule noted there is nothing to write, so the collection counts as written and
  // WriteRuleCollection returns at once.
  rule_written_ = true;
  argsGet_.Reset();
  argsPath_.Reset();
  argsPost_.Reset();
  duration_.Reset();
  env_.Reset();
  files_.Reset();
  filesCombinedSize_.Reset();
  filesNames_.Reset();
  filesSizes_.Reset();
  filesTmpContent_.Reset();
  filesTmpNames_.Reset();
  fullRequestLength_.Reset();
  geo_.Reset();
  highestSeverity_.Reset();
  inboundDataError_.Reset();
  matchedVar_.Reset();
  matchedVarName_.Reset();
  matchedVars_.Reset();
  multipartDataAfter_.Reset();
  multipartFilename_.Reset();
  multipartName_.Reset();
  multipartPartHeaders_.Reset();
  outboundDataError_.Reset();
  queryString_.Reset();
  remoteAddr_.Reset();
  remoteHost_.Reset();
  remotePort_.Reset();
  reqbodyError_.Reset();
  reqbodyErrorMsg_.Reset();
  reqbodyProcessor_.Reset();
  reqbodyProcessorError_.Reset();
  reqbodyProcessorErrorMsg_.Reset();
  requestBasename_.Reset();
  requestBody_.Reset();
  requestBodyLength_.Reset();
  requestCookies_.Reset();
  requestFilename_.Reset();
  requestHeaders_.Reset();
  requestLine_.Reset();
  requestMethod_.Reset();
  requestProtocol_.Reset();
  requestURI_.Reset();
  requestURIRaw_.Reset();
  requestXML_.Reset();
  responseBody_.Reset();
  responseContentLength_.Reset();
  responseContentType_.Reset();
  responseHeaders_.Reset();
  responseProtocol_.Reset();
  responseStatus_.Reset();
  responseXML_.Reset();
  responseArgs_.Reset();
  resBodyProcessor_.Reset();
  rule_.Reset();
  serverAddr_.Reset();
  serverName_.Reset();
  serverPort_.Reset();
  statusLine_.Reset();
  tx_.Reset();
  uniqueID_.Reset();
  urlencodedError_.Reset();
  resBodyError_.Reset();
  resBodyErrorMsg_.Reset();
  resBodyProcessorError_.Reset();
  resBodyProcessorErrorMsg_.Reset();
}

}  // namespace brackwin::brackwinwaf
