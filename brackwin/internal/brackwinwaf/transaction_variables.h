// The rule variables of one transaction: one collection per variable,
// made once per pooled transaction and emptied when it closes.
//
// The combined variables hold nothing of their own: ARGS reads ARGS_GET,
// ARGS_POST and ARGS_PATH; ARGS_NAMES reads the names of the same three;
// ARGS_COMBINED_SIZE sums ARGS_GET and ARGS_POST; the *_NAMES variables
// show the keys of their collections; XML and REQUEST_XML are one map.
// None of it is locked: a transaction belongs to one task at a time.
#pragma once

#include <cstdint>
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brackwin/experimental/plugins/plugintypes/transaction_state.h"
#include "brackwin/internal/brackwinwaf/rule.h"
#include "brackwin/internal/collections/concat.h"
#include "brackwin/internal/collections/map.h"
#include "brackwin/internal/collections/named_collection.h"
#include "brackwin/internal/collections/noop.h"
#include "brackwin/internal/collections/single.h"
#include "brackwin/internal/collections/size_collection.h"

namespace brackwin::brackwinwaf {

class MatchList;

class TransactionVariables final : public plugintypes::TransactionVariables {
 public:
  TransactionVariables();
  TransactionVariables(const TransactionVariables&) = delete;
  TransactionVariables& operator=(const TransactionVariables&) = delete;

  collections::ConcatKeyed* Args() override { return &args_; }
  collections::SizeCollection* ArgsCombinedSize() override { return &argsCombinedSize_; }
  collections::NamedCollection* ArgsGet() override { return &argsGet_; }
  collections::NamedCollectionNames* ArgsGetNames() override { return argsGetNames_.get(); }
  collections::ConcatCollection* ArgsNames() override { return &argsNames_; }
  collections::NamedCollection* ArgsPath() override { return &argsPath_; }
  collections::NamedCollection* ArgsPost() override { return &argsPost_; }
  collections::NamedCollectionNames* ArgsPostNames() override { return argsPostNames_.get(); }
  collections::Single* Duration() override { return &duration_; }
  collections::Map* Env() override { return &env_; }
  collections::Map* Files() override { return &files_; }
  collections::Single* FilesCombinedSize() override { return &filesCombinedSize_; }
  collections::Map* FilesNames() override { return &filesNames_; }
  collections::Map* FilesSizes() override { return &filesSizes_; }
  collections::Map* FilesTmpContent() override { return &filesTmpContent_; }
  collections::Map* FilesTmpNames() override { return &filesTmpNames_; }
  collections::Single* FullRequestLength() override { return &fullRequestLength_; }
  collections::Map* Geo() override { return &geo_; }
  collections::Single* HighestSeverity() override { return &highestSeverity_; }
  collections::Single* InboundDataError() override { return &inboundDataError_; }
  // The MATCHED_* variables: written from the matches noted since they
  // were last read (see NoteMatch).
  collections::Single* MatchedVar() override {
    WriteMatched();
    return &matchedVar_;
  }
  collections::Single* MatchedVarName() override {
    WriteMatched();
    return &matchedVarName_;
  }
  collections::NamedCollection* MatchedVars() override {
    WriteMatched();
    return &matchedVars_;
  }
  collections::NamedCollectionNames* MatchedVarsNames() override {
    WriteMatched();
    return matchedVarsNames_.get();
  }
  collections::Single* MultipartDataAfter() override { return &multipartDataAfter_; }
  collections::Map* MultipartFilename() override { return &multipartFilename_; }
  collections::Map* MultipartName() override { return &multipartName_; }
  collections::Map* MultipartPartHeaders() override { return &multipartPartHeaders_; }
  collections::Single* OutboundDataError() override { return &outboundDataError_; }
  collections::Single* QueryString() override { return &queryString_; }
  collections::Single* RemoteAddr() override { return &remoteAddr_; }
  collections::Single* RemoteHost() override { return &remoteHost_; }
  collections::Single* RemotePort() override { return &remotePort_; }
  collections::Single* RequestBodyError() override { return &reqbodyError_; }
  collections::Single* RequestBodyErrorMsg() override { return &reqbodyErrorMsg_; }
  collections::Single* RequestBodyProcessor() override { return &reqbodyProcessor_; }
  collections::Single* RequestBodyProcessorError() override { return &reqbodyProcessorError_; }
  collections::Single* RequestBodyProcessorErrorMsg() override { return &reqbodyProcessorErrorMsg_; }
  collections::Single* RequestBasename() override { return &requestBasename_; }
  collections::Single* RequestBody() override { return &requestBody_; }
  collections::Single* RequestBodyLength() override { return &requestBodyLength_; }
  collections::NamedCollection* RequestCookies() override { return &requestCookies_; }
  collections::NamedCollectionNames* RequestCookiesNames() override { return requestCookiesNames_.get(); }
  collections::Single* RequestFilename() override { return &requestFilename_; }
  collections::NamedCollection* RequestHeaders() override { return &requestHeaders_; }
  collections::NamedCollectionNames* RequestHeadersNames() override { return requestHeadersNames_.get(); }
  collections::Single* RequestLine() override { return &requestLine_; }
  collections::Single* RequestMethod() override { return &requestMethod_; }
  collections::Single* RequestProtocol() override { return &requestProtocol_; }
  collections::Single* RequestURI() override { return &requestURI_; }
  collections::Single* RequestURIRaw() override { return &requestURIRaw_; }
  collections::Map* RequestXML() override { return &requestXML_; }
  collections::Single* ResponseBody() override { return &responseBody_; }
  collections::Single* ResponseContentLength() override { return &responseContentLength_; }
  collections::Single* ResponseContentType() override { return &responseContentType_; }
  collections::NamedCollection* ResponseHeaders() override { return &responseHeaders_; }
  collections::NamedCollectionNames* ResponseHeadersNames() override { return responseHeadersNames_.get(); }
  collections::Single* ResponseProtocol() override { return &responseProtocol_; }
  collections::Single* ResponseStatus() override { return &responseStatus_; }
  collections::Map* ResponseXML() override { return &responseXML_; }
  collections::Map* ResponseArgs() override { return &responseArgs_; }
  collections::Single* ResponseBodyProcessor() override { return &resBodyProcessor_; }
  // RULE: written from the rule under evaluation when it is first read.
  collections::Map* Rule() override {
    WriteRuleCollection();
    return &rule_;
  }
  collections::Single* ServerAddr() override { return &serverAddr_; }
  collections::Single* ServerName() override { return &serverName_; }
  collections::Single* ServerPort() override { return &serverPort_; }
  collections::Single* StatusLine() override { return &statusLine_; }
  collections::Map* TX() override { return &tx_; }
  collections::Single* UniqueID() override { return &uniqueID_; }
  collections::Single* UrlencodedError() override { return &urlencodedError_; }
  collections::Map* XML() override { return &requestXML_; }
  collections::Single* ResBodyError() { return &resBodyError_; }
  collections::Single* ResBodyErrorMsg() { return &resBodyErrorMsg_; }
  collections::Single* ResBodyProcessorError() { return &resBodyProcessorError_; }
  collections::Single* ResBodyProcessorErrorMsg() { return &resBodyProcessorErrorMsg_; }

  void All(const std::function<bool(variables::RuleVariable, collection::Collection&)>& visit) override;

  // The collection behind a variable: null for JSON, which has none; the
  // empty collection for the variables this engine does not fill.
  collection::Collection* Lookup(variables::RuleVariable variable) {
    // Asked several times for every rule: most variables are read from a
    // table made once; the MATCHED_* variables, RULE and JSON are not in it.
    if (collection::Collection* c = by_variable_[variable]; c != nullptr) [[likely]] return c;
    return LookupApart(variable);
  }

  // Empties every collection (the starting values are set again by the
  // transaction that owns the record).
  void Reset();

  // The rule under evaluation, which RULE shows: its id (a chain link's
  // parent's), rev and severity, and the msg and logdata of the last rule
  // that had them. Most rules never read RULE, so the fields are kept here
  // and written into the collection only when it is read, as it would
  // stand had every rule written them on start.
  // The rule's texts are not copied: RULE reads them from the rule, which
  // stays alive for as long as RULE may show them (see HeldRule).
  // `rule` is `owner` itself or a later link of its chain, which `owner`
  // keeps alive.
  void SetCurrentRule(const std::shared_ptr<const brackwinwaf::Rule>& owner, const brackwinwaf::Rule& rule) {
    RuleFields& f = rule_fields_;
    // A rule group's rule while nothing is held through an owner, as
    // every phase has it: Hold would only point each field at it.
    if (HeldRule::IsGroupOwned(owner, rule) && f.current.owner == nullptr && f.msg.owner == nullptr &&
        f.logdata.owner == nullptr) [[likely]] {
      f.current.rule = &rule;
      if (rule.Msg) f.msg.rule = &rule;
      if (rule.LogData) f.logdata.rule = &rule;
      rule_written_ = false;
      return;
    }
    f.current.Hold(owner, rule);
    if (rule.Msg) f.msg.Hold(owner, rule);
    if (rule.LogData) f.logdata.Hold(owner, rule);
    rule_written_ = false;
  }
  // SetCurrentRule's common case for a rule group's rule `rule`, whose
  // msg and logdata presence the caller knows, without reading the rule:
  // false, with nothing done, when something is held through an owner.
  bool SetCurrentGroupRule(const brackwinwaf::Rule* rule, bool has_msg, bool has_logdata) {
    RuleFields& f = rule_fields_;
    if (f.current.owner != nullptr || f.msg.owner != nullptr || f.logdata.owner != nullptr) return false;
    f.current.rule = rule;
    if (has_msg) f.msg.rule = rule;
    if (has_logdata) f.logdata.rule = rule;
    rule_written_ = false;
    return true;
  }

  // An accepted match, the record `list` ended with when it was noted:
  // MATCHED_VARS gains it, and MATCHED_VAR and MATCHED_VAR_NAME show it.
  // Most matches are never read through these variables before the next
  // rule empties MATCHED_VARS, so a match is only noted here, and the
  // variables are written from the notes when one of them is read, as
  // they would stand had every match written them. The record is read in
  // place: the list must not overwrite it before ReusingMatches or
  // EmptyMatchedVars is called. `lower_key` is the lookup form of the
  // record's key; `hidden`: the variables show kHiddenValue for its value.
  // `lower_is_key`: the caller knows `lower_key` to be the record's key
  // text (its value's key and lookup form share their bytes), which is
  // then not compared.
  void NoteMatch(const MatchList& list, std::string_view lower_key, bool hidden, bool lower_is_key = false);
  // NoteMatch for the one record of a marker's match: no variable, key or
  // value.
  void NoteBareMatch(const MatchList& list, bool hidden) {
    matched_.notes.push_back(MatchNote{&list, 0, 0, 0, true, hidden, true});
    matched_.var_pending = true;
  }
  // Empties MATCHED_VARS; MATCHED_VAR and MATCHED_VAR_NAME keep the last
  // match. Called before every rule.
  void EmptyMatchedVars() {
    MatchedNotes& m = matched_;
    if (m.notes.empty()) {
      m.empty_vars = true;
      return;
    }
    // What DropMatchNotes does after a marker (every phase walks dozens),
    // whose match has nothing to keep.
    if (m.notes.size() == 1 && m.notes[0].bare && !m.notes[0].hidden && m.lower_keys.empty()) {
      if (m.var_pending) m.last_bare = true;
      m.notes.clear();
      m.written = 0;
      m.empty_vars = true;
      return;
    }
    DropMatchNotes();
  }
  // Called before `list` is emptied to take new records: matches noted
  // from it and not yet written are written now.
  void ReusingMatches(const MatchList& list) {
    if (matched_.notes.size() != matched_.written) WriteMatchedBefore(list);
  }

 private:
  collections::NamedCollection argsGet_{variables::ArgsGet};
  collections::NamedCollection argsPath_{variables::ArgsPath};
  collections::NamedCollection argsPost_{variables::ArgsPost};
  collections::Single duration_{variables::Duration};
  collections::Map env_{variables::Env};
  collections::Map files_{variables::Files};
  collections::Single filesCombinedSize_{variables::FilesCombinedSize};
  collections::Map filesNames_{variables::FilesNames};
  collections::Map filesSizes_{variables::FilesSizes};
  collections::Map filesTmpContent_{variables::FilesTmpContent};
  collections::Map filesTmpNames_{variables::FilesTmpnames};
  collections::Single fullRequestLength_{variables::FullRequestLength};
  collections::Map geo_{variables::Geo};
  collections::Single highestSeverity_{variables::HighestSeverity};
  collections::Single inboundDataError_{variables::InboundDataError};
  collections::Single matchedVar_{variables::MatchedVar};
  collections::Single matchedVarName_{variables::MatchedVarName};
  collections::NamedCollection matchedVars_{variables::MatchedVars};
  collections::Single multipartDataAfter_{variables::MultipartDataAfter};
  collections::Map multipartFilename_{variables::MultipartFilename};
  collections::Map multipartName_{variables::MultipartName};
  collections::Map multipartPartHeaders_{variables::MultipartPartHeaders};
  collections::Single outboundDataError_{variables::OutboundDataError};
  collections::Single queryString_{variables::QueryString};
  collections::Single remoteAddr_{variables::RemoteAddr};
  collections::Single remoteHost_{variables::RemoteHost};
  collections::Single remotePort_{variables::RemotePort};
  collections::Single reqbodyError_{variables::ReqbodyError};
  collections::Single reqbodyErrorMsg_{variables::ReqbodyErrorMsg};
  collections::Single reqbodyProcessor_{variables::ReqbodyProcessor};
  collections::Single reqbodyProcessorError_{variables::ReqbodyProcessorError};
  collections::Single reqbodyProcessorErrorMsg_{variables::ReqbodyProcessorErrorMsg};
  collections::Single requestBasename_{variables::RequestBasename};
  collections::Single requestBody_{variables::RequestBody};
  collections::Single requestBodyLength_{variables::RequestBodyLength};
  collections::NamedCollection requestCookies_{variables::RequestCookies};
  collections::Single requestFilename_{variables::RequestFilename};
  collections::NamedCollection requestHeaders_{variables::RequestHeaders};
  collections::Single requestLine_{variables::RequestLine};
  collections::Single requestMethod_{variables::RequestMethod};
  collections::Single requestProtocol_{variables::RequestProtocol};
  collections::Single requestURI_{variables::RequestUri};
  collections::Single requestURIRaw_{variables::RequestUriRaw};
  collections::Map requestXML_{variables::RequestXml};
  collections::Single responseBody_{variables::ResponseBody};
  collections::Single responseContentLength_{variables::ResponseContentLength};
  collections::Single responseContentType_{variables::ResponseContentType};
  collections::NamedCollection responseHeaders_{variables::ResponseHeaders};
  collections::Single responseProtocol_{variables::ResponseProtocol};
  collections::Single responseStatus_{variables::ResponseStatus};
  collections::Map responseXML_{variables::ResponseXml};
  collections::Map responseArgs_{variables::ResponseArgs};
  collections::Single resBodyProcessor_{variables::ResBodyProcessor};
  collections::Map rule_{variables::Rule};
  collections::Single serverAddr_{variables::ServerAddr};
  collections::Single serverName_{variables::ServerName};
  collections::Single serverPort_{variables::ServerPort};
  collections::Single statusLine_{variables::StatusLine};
  collections::Map tx_{variables::Tx};
  collections::Single uniqueID_{variables::UniqueId};
  collections::Single urlencodedError_{variables::UrlencodedError};
  collections::Single resBodyError_{variables::ResBodyError};
  collections::Single resBodyErrorMsg_{variables::ResBodyErrorMsg};
  collections::Single resBodyProcessorError_{variables::ResBodyProcessorError};
  collections::Single resBodyProcessorErrorMsg_{variables::ResBodyProcessorErrorMsg};
  collections::ConcatKeyed args_;
  collections::SizeCollection argsCombinedSize_;
  std::unique_ptr<collections::NamedCollectionNames> argsGetNames_;
  std::unique_ptr<collections::NamedCollectionNames> argsPostNames_;
  std::unique_ptr<collections::NamedCollectionNames> argsPathNames_;  // part of ARGS_NAMES only
  collections::ConcatCollection argsNames_;
  std::unique_ptr<collections::NamedCollectionNames> matchedVarsNames_;
  std::unique_ptr<collections::NamedCollectionNames> requestCookiesNames_;
  std::unique_ptr<collections::NamedCollectionNames> requestHeadersNames_;
  std::unique_ptr<collections::NamedCollectionNames> responseHeadersNames_;
  collections::Noop noop_;
  // Lookup's table, by variable code: null for the variables LookupApart
  // answers.
  std::array<collection::Collection*, 256> by_variable_{};
  collection::Collection* LookupApart(variables::RuleVariable variable);

  void WriteRuleCollection();

  // The matches MATCHED_* are yet to show (see NoteMatch).
  struct MatchNote {
    const MatchList* list;
    uint32_t index;                 // of the record in `list`
    uint32_t lower_at, lower_size;  // the key's lookup form in lower_keys, unless same_lower
    bool same_lower;                // the lookup form is the key itself
    bool hidden;
    bool bare = false;              // a marker's match (see NoteBareMatch)
  };
  struct MatchedNotes {
    std::vector<MatchNote> notes;  // since MATCHED_VARS was last emptied
    std::string lower_keys;        // their keys' lookup forms, where they differ
    size_t written = 0;            // notes[0, written) are in MATCHED_VARS
    bool empty_vars = false;       // MATCHED_VARS is to be emptied first
    // MATCHED_VAR and MATCHED_VAR_NAME are to show the last match: the
    // last note, or while there is none, the one kept below.
    bool var_pending = false;
    variables::RuleVariable last_variable = variables::Unknown;
    std::string last_key, last_value, last_name;
    // The match kept is a marker's, of no variable, key or value, whatever
    // the three above hold: their storage stays as it is for the next
    // match kept.
    bool last_bare = false;
  } matched_;
  bool MatchesPending() const {
    return matched_.empty_vars || matched_.var_pending || matched_.written != matched_.notes.size();
  }
  void WriteMatched() {
    if (MatchesPending()) WriteMatchedCollections();
  }
  void WriteMatchedCollections();
  // Lookup's answer for the four MATCHED_* variables, kept out of its way.
  [[gnu::noinline]] collection::Collection* LookupMatched(variables::RuleVariable variable);
  void WriteMatchedBefore(const MatchList& list);
  void DropMatchNotes();
  // A rule RULE reads from. Rules of a rule group outlive the transactions
  // evaluating them and are only pointed at: sharing their ownership would
  // write to the same counts from every transaction running at once. Any
  // other rule is kept alive here.
  struct HeldRule {
    const brackwinwaf::Rule* rule = nullptr;
    std::shared_ptr<const brackwinwaf::Rule> owner;  // for rules no group owns
    // Most rules are held again by the field they already fill, or are a
    // rule group's, which needs no ownership: both without a call.
    void Hold(const std::shared_ptr<const brackwinwaf::Rule>& o, const brackwinwaf::Rule& r) {
      if (rule == &r) return;
      if (owner == nullptr && IsGroupOwned(o, r)) {
        rule = &r;
        return;
      }
      HoldAnew(o, r);
    }
    // A link the rule files hung on a chain after its first rule joined the
    // group is not marked itself; it lives as long as that first rule.
    static bool IsGroupOwned(const std::shared_ptr<const brackwinwaf::Rule>& o, const brackwinwaf::Rule& r) {
      return r.GroupOwned || (o != nullptr && o->GroupOwned);
    }
    void HoldAnew(const std::shared_ptr<const brackwinwaf::Rule>& owner, const brackwinwaf::Rule& r);
    explicit operator bool() const { return rule != nullptr; }
    const brackwinwaf::Rule* operator->() const { return rule; }
  };
  struct RuleFields {
    HeldRule current;  // id, rev and severity
    // The last rules that had a msg and a logdata, or null.
    HeldRule msg, logdata;
  } rule_fields_;
  bool rule_written_ = true;
};

}  // namespace brackwin::brackwinwaf
