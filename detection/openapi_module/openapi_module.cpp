/*
 * Checks HTTP records against OpenAPI documents and turns each mismatch into a rule finding with
 * an action and rule id. A policy update reads settings, loads the spec files of a directory into
 * validators indexed by server, and fills the table of actions that findings are later looked up
 * in. For each record, the data handler passes a series of early exits, picks validators by Host,
 * routes and validates, then filters the findings through the allow lists and returns the
 * strongest action left. The slots at the end connect these steps to the module framework, and
 * init or a policy update resets the shared API id counter.
 */
#include "detection/openapi_module/openapi_module.h"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include <boost/json/serialize.hpp>
#include <re2/re2.h>

#include "core/log/log.h"
#include "core/http/url_parts.h"
#include "core/log/mask.h"
#include "core/settings/parse.h"
#include "core/stats/stats_records.h"
#include "detection/openapi/validator.h"
#include "record/normalized_msg_info.h"

namespace dorrik::openapi {

namespace fs = std::filesystem;

namespace {

// Touched by policy updates only, on the main loop.
uint64_t g_api_id = 1;

using R = APIRules;

// The "policy" classes in the order their entries are built.
const std::pair<R, const char*> kPolicyWords[] = {
    {R::API_Schema_Unavailable, "schemaunavailable"},
    {R::API_Route_Failed, "routefailure"},
    {R::API_Route_Method_Failed, "routemethodfailure"},
    {R::API_Path_Param_Failed, "pathparamfailure"},
    {R::API_Query_Param_Failed, "queryparamfailure"},
    {R::API_Header_Param_Failed, "headerparamfailure"},
    {R::API_Cookie_Param_Failed, "cookieheaderfailure"},
    {R::API_Request_Body_Failed, "requestbodyfailure"},
    {R::API_Request_Security_Failed, "requestsecurityfailure"},
    {R::API_Response_Code_Failed, "responsecodefailure"},
    {R::API_Response_Data_Failed, "responsedatafailure"},
    {R::API_Unknown_Error, "unknownfailure"},
    {R::API_New_Param_Detected, "paramnew"},
    {R::API_Param_DataType_Mismatch_Detected, "paramdatatypemismatch"},
    {R::API_Mandatory_Param_Missing, "parammissingmandatory"},
    {R::API_Param_Out_Of_Range, "paramrangemismatch"},
    {R::API_Content_Type_MisMatch, "contenttypemismatch"},
};

// The whole string must be digits that fit 64 bits: "42" gives 42, while "", "42x" and an
// overflowing number give 0. The optional always holds a value, which is why callers dereference
// it without a check.
std::optional<uint64_t> ParseId(std::string_view s) {
  uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return 0;  // unparsable gives 0
  return v;
}

// Ownership moves into a pointer to const here, so the config must be completely filled in before
// this call. Failed updates also carry their config, with ok set to false.
PolicyUpdateResult Result(std::shared_ptr<openAPIConfig> cfg, bool ok) {
  PolicyUpdateResult r;
  r.ok = ok;
  r.obj.PolicyObj = std::shared_ptr<const openAPIConfig>(std::move(cfg));
  return r;
}

// Reports whether a setting was present, not what it says: a setting of "no" still gives "true".
std::string Found(const std::optional<std::string_view>& v) { return v ? "true" : "false"; }

// Hands back the whole value list, and the caller takes its last element. An empty list is turned
// into null, so a non-null result can have back() called on it.
const ValueList* LastHost(const StringListMap& headers) {
  auto it = headers.find("Host");
  return it == headers.end() || it->second.empty() ? nullptr : &it->second;
}

// Ties one shape of validator error text to the rule it is reported under. The name is used in
// trace output alone.
struct BodyPattern {
  const char* name;
  R rule;
  RE2 re;
};

// Compiled once, on first use, and kept for the life of the process, so no destructor runs at
// exit. The order is part of the behaviour, because parseBodyFailure stops at the first pattern
// that matches.
const std::vector<std::unique_ptr<BodyPattern>>& BodyPatterns() {
  static const auto* patterns = [] {
    auto* v = new std::vector<std::unique_ptr<BodyPattern>>();
    auto add = [&](const char* name, R rule, const char* re) {
      // RE2 can be neither copied nor moved, so each pattern is built in place on the heap and the
      // vector holds pointers that survive its growth.
      v->push_back(std::unique_ptr<BodyPattern>(new BodyPattern{name, rule, RE2(re)}));
    };
    add("NewParam", R::API_New_Param_Detected, R"( ?(property ")[^"]*(" is unsupported))");
    add("DataTypeMismatch", R::API_Param_DataType_Mismatch_Detected,
        R"( ?(Error at ).*((doesn't match the regular expression)|(doesn't match the format)|(value must be)).*)");
    add("MissingMandatoryParam", R::API_Mandatory_Param_Missing,
        R"( ?(Error at ")[^"]*(": property ")[^'"]*(" is missing))");
    add("RangeMismatch", R::API_Param_Out_Of_Range,
        R"( ?(Error at ")[^"]*(": )((number must be at)|(minimum string length is)|(maximum string length is)).*)");
    add("ContentTypeMisMatch", R::API_Content_Type_MisMatch, R"((header '?Content-Type'? has unexpected value))");
    return v;
  }();
  return *patterns;
}

// The comparison is exact and case-sensitive: "GET" is known, "get" is not.
bool KnownMethod(std::string_view m) {
  for (std::string_view k : {"GET", "PUT", "HEAD", "POST", "PATCH", "TRACE", "DELETE", "CONNECT", "OPTIONS"})
    if (m == k) return true;
  return false;
}

// The request checks of one routed record.
std::vector<APIMatchedRule> InternalValidateRequest(const NormalizedMsgInfo& rec, const openAPISpecValidator& h,
                                                    const Route& route, const RequestInput& in,
                                                    const openAPIConfig& cfg, const std::string& prefix) {
  std::vector<APIMatchedRule> out;
  // Findings keep the order in which the validator reports its errors. A security or parameter
  // error gives one finding, while a body error can give several.
  for (RequestError& e : ValidateRequest(h.router->document(), route, in)) {
    switch (e.kind) {
      case CheckKind::kSecurity:
        out.push_back(createMatchedRule(rec, R::API_Request_Security_Failed, prefix + e.text, cfg));
        break;
      case CheckKind::kParameter: {
        LTrace(&rec, "Validate param failed param: ", e.parameter->name, " error: ", e.text);
        // Path is the starting assumption, and the three tests below replace it for query, header
        // and cookie parameters.
        R rule = R::API_Path_Param_Failed;
        if (e.parameter->in == ParameterIn::kQuery) rule = R::API_Query_Param_Failed;
        else if (e.parameter->in == ParameterIn::kHeader) rule = R::API_Header_Param_Failed;
        else if (e.parameter->in == ParameterIn::kCookie) rule = R::API_Cookie_Param_Failed;
        out.push_back(createMatchedRule(rec, rule, prefix + parseParamterFailure(e.text), cfg));
        break;
      }
      case CheckKind::kBody: {
        LTrace(&rec, "[parseRequestFailure]======: ", e.text, "======");
        // The flag true selects the request wording and the request fallback rule in
        // parseBodyFailure.
        for (auto& f : parseBodyFailure(rec, e.text, prefix, cfg, true)) out.push_back(std::move(f));
        break;
      }
    }
  }
  return out;
}

// Why a request for this URL could not be built for sending (a control
// character, a bad escape in the host or the path, a port that is not a
// number); empty when it could. Only methods the documents name get here.
std::string RequestBuildError(std::string_view url) {
  http::URLParts parts;
  std::string error;
  if (!http::ParseURLParts(url, &parts, &error)) return error;
  return {};
}

// What one spec file has to say about one record. OpenAPIDataHandler uses it to decide whether to
// stop, to try the next validator, or to keep these findings.
struct ValidateResult {
  std::vector<APIMatchedRule> findings;
  // True once the router has found an operation, even if the checks that follow then fail.
  bool routed = false;
  // Set when the URL can't be built, when no route is found and when the response fails. Failed
  // request checks leave it false and show up in findings alone, so a caller has to look at both
  // fields to know that a record passed.
  bool error = false;
  std::string path;  // the route's template
};

// Works in stages: build the URL, find the route, check the request, check the response. A failure
// in either of the first two ends the run with routed still false, and the response is looked at
// only if the request produced no findings.
ValidateResult Validate(NormalizedMsgInfo& rec, const std::string& url, const openAPIConfig& cfg,
                        const openAPISpecValidator& h) {
  ValidateResult r;
  // Put in front of the details of each finding made here, so that a finding names the spec file
  // it came from when several were tried.
  std::string prefix = "Spec-File: " + h.SpecFile + ":  \n";
  std::string build_error = RequestBuildError(url);
  if (!build_error.empty()) {
    LTrace(&rec, "API Validator: Spec: ", h.SpecFile, " creation of request failed refId: ", rec.Id);
    r.error = true;
    r.findings.push_back(
        createMatchedRule(rec, R::API_Unknown_Error, prefix + "request creation failed :" + build_error, cfg));
    return r;
  }
  Route route;
  // Find returns null on success, with route filled in, and otherwise the error text.
  if (const char* e = h.router->Find(rec.HTTPReq.Method, url, &route)) {
    LTrace(&rec, "API Validator: Spec: ", h.SpecFile, " find route failed refId: ", rec.Id,
           " method: ", rec.HTTPReq.Method, " url: ", url, " err: ", e);
    r.error = true;
    // Compared by content rather than by pointer. A path that exists without this method gets its
    // own rule, so a policy can treat it differently from an unknown path.
    if (std::string_view(e) == kMethodNotAllowed)
      r.findings.push_back(
          createMatchedRule(rec, R::API_Route_Method_Failed, prefix + "Path doesn't support the HTTP method", cfg));
    else
      r.findings.push_back(createMatchedRule(rec, R::API_Route_Failed, prefix + e, cfg));
    return r;
  }
  r.routed = true;
  r.path = route.operation->path;
  // An Internal validator is used for routing alone: the result has a path, no findings and no
  // error, which the handler takes as a pass.
  if (h.Internal) return r;

  RequestInput in;
  in.query = route.query;
  // Points into rec, so rec has to outlive the validation call.
  in.headers = &rec.HTTPReq.CannonicalHeaders;
  in.body = rec.HTTPReq.Body;
  // A body cut short is not judged; the rest of the request is.
  in.exclude_body = !rec.ValidHTTPReq || rec.ModuleSuggestions.RequestBodyPartial;
  in.multi_error = cfg.MultiErrorEnabled;
  // Records from this source skip the request checks. Their findings stay empty at this point, so
  // the response check below can still run.
  if (rec.Src_info.Source == PSrcInfo_PSourceType::RESPONSE_LOG) {
    LTrace(&rec, " Excluding request match for PSrcInfo_RESPONSE_LOG");
  } else {
    if (rec.ValidHTTPReq) LTrace(&rec, "API Validator: Spec: ", h.SpecFile, " Validate for request: msgid: ", rec.Id);
    r.findings = InternalValidateRequest(rec, h, route, in, cfg, prefix);
  }
  // Three conditions have to hold: response checks are on, the record has a response, and the
  // request was clean. A record with a bad query parameter therefore never gets a response finding
  // as well.
  if (cfg.ResponseEnabled && rec.ValidHTTPResp && r.findings.empty()) {
    LTrace(&rec, "API Validator: Spec: ", h.SpecFile, " Validate for response: msgid: ", rec.Id);
    ResponseInput out;
    out.status = rec.HTTPResp.ResponseCode;
    out.headers = &rec.HTTPResp.CannonicalHeaders;
    out.body = rec.HTTPResp.Body;
    out.multi_error = cfg.MultiErrorEnabled;
    if (auto err = ValidateResponse(route, out)) {
      r.error = true;
      LTrace(&rec, "parseResponseBodyFailure======: ", *err, "======");
      // This exact text marks an undocumented status code. Other response errors go through
      // parseBodyFailure, which returns at least one finding for whatever text it is given.
      if (*err == "status is not supported")
        r.findings.push_back(createMatchedRule(rec, R::API_Response_Code_Failed, prefix + *err, cfg));
      else
        for (auto& f : parseBodyFailure(rec, *err, prefix, cfg, false)) r.findings.push_back(std::move(f));
    }
  }
  LTrace(&rec, "API Validator: Spec: ", h.SpecFile, " Generated spec File: ", h.Internal,
         " matchedRules after request/response validation: ", r.findings.size());
  return r;
}

}  // namespace

// The counter is incremented before use, so the first id handed out after a reset is 2.
bool InitOpenAPIValidator() {
  g_api_id = 1;
  return true;
}

OpenAPICheck getOpenAPISpecActionRule(const SystemPolicyObject& obj, const std::string& word, uint64_t default_rule) {
  auto action_str = obj.GetAppVal("openapispec.policy." + word + ".action");
  auto rule_str = obj.GetAppVal("openapispec.policy." + word + ".policyruleid");
  ModuleAction action = action_str ? GetPolicyActionStringToAction(*action_str, true) : ModuleAction::Log;
  // The default applies only when the setting is absent. One that is present but not a number
  // yields rule id 0.
  uint64_t rule = rule_str ? *ParseId(*rule_str) : default_rule;
  LError(nullptr, "openapispec.policy.", word, " action_str: ", action_str.value_or(""), " ok: ", Found(action_str),
         " action: ", static_cast<int>(action), " policyruleid_str: ", rule_str.value_or(""), " ok: ", Found(rule_str),
         " ruleid: ", rule);
  return OpenAPICheck{word, action, rule};
}

// WhiteListInit runs even if the openapispec section is absent or is not an object. The three
// lists are optional and independent of each other, and allow_list affects the loading of the API
// list alone.
void OpenAPIWLInit(openAPIConfig& cfg, const SystemPolicyObject& obj, const AllowListOptions& allow_list) {
  WhiteListInit(cfg.WL);
  const boost::json::value* spec = obj.AppConfig.if_contains("openapispec");
  if (!spec || !spec->is_object()) return;
  const boost::json::object& o = spec->get_object();
  if (const auto* v = o.if_contains("whitelisted-rules")) WhiteListLoadRuleCfg(cfg.WL, *v);
  if (const auto* v = o.if_contains("whitelisted-rule-api")) WhiteListLoadAPIRuleCfg(cfg.WL, *v);
  if (const auto* v = o.if_contains("whitelisted-apis")) WhiteListLoadAPICfg(cfg.WL, *v, allow_list);
}

namespace {

// Members that are empty, null or false are left out, so a missing key in the output means the
// default state rather than an error.
boost::json::object HandleJson(const openAPISpecValidator& h) {
  boost::json::object o;
  if (!h.SpecFile.empty()) o["SpecFile"] = h.SpecFile;
  if (!h.Version.empty()) o["Version"] = h.Version;
  // An empty object merely shows that a router exists; its contents are not dumped.
  if (h.router) o["Router"] = boost::json::object{};
  if (!h.Servers.empty()) {
    boost::json::array a;
    for (const auto& s : h.Servers) a.emplace_back(s);
    o["Servers"] = std::move(a);
  }
  if (!h.UniqueMethods.empty()) {
    boost::json::object m;
    for (const auto& [k, v] : h.UniqueMethods) m[k] = v;
    o["UniqueMethods"] = std::move(m);
  }
  if (!h.ApiMap.empty()) {
    boost::json::object m;
    for (const auto& [k, v] : h.ApiMap) m[k] = v;
    o["ApiMap"] = std::move(m);
  }
  if (h.Internal) o["Internal"] = true;
  return o;
}

// Serves both the map keyed by file name and the one keyed by server. A validator that is listed
// under several servers is written out in full under each of them.
template <class Map>
boost::json::object HandleMapJson(const Map& map) {
  boost::json::object o;
  for (const auto& [k, h] : map) o[k] = h ? boost::json::value(HandleJson(*h)) : boost::json::value(nullptr);
  return o;
}

}  // namespace

// Follows the same convention as HandleJson: false, zero and empty values are omitted. A reader of
// this JSON must treat a missing "Enabled" as false and a missing "Defaultruleid" as 0.
boost::json::object OpenAPIConfigToJson(const openAPIConfig& cfg) {
  boost::json::object o;
  if (cfg.Enabled) o["Enabled"] = true;
  if (cfg.StrictHostCheck) o["Hostcheck"] = true;
  if (cfg.ResponseEnabled) o["ResponseEnabled"] = true;
  if (cfg.MultiErrorEnabled) o["MultiErrorEnabled"] = true;
  if (cfg.Ruleid_forskip) o["Ruleid_forskip"] = cfg.Ruleid_forskip;
  if (cfg.Defaultruleid) o["Defaultruleid"] = cfg.Defaultruleid;
  if (!cfg.Version.empty()) o["Version"] = boost::json::object{{"version", cfg.Version}};
  if (!cfg.OpenAPISpecFileDir.empty()) o["OpenAPISpecFileDir"] = cfg.OpenAPISpecFileDir;
  if (!cfg.Openapicheck.empty()) {
    boost::json::object t;
    for (const auto& [rule, check] : cfg.Openapicheck) {
      boost::json::object e;
      if (!check.Name.empty()) e["Name"] = check.Name;
      if (check.Action != ModuleAction::None) e["Action"] = static_cast<int32_t>(check.Action);
      if (check.Ruleid) e["Ruleid"] = check.Ruleid;
      // JSON object keys have to be strings, so the rule's numeric value is written in decimal.
      t[std::to_string(static_cast<int32_t>(rule))] = std::move(e);
    }
    o["Openapicheck"] = std::move(t);
  }
  if (!cfg.OpenAPISpecValidatorMap.empty()) o["OpenAPISpecValidatorMap"] = HandleMapJson(cfg.OpenAPISpecValidatorMap);
  if (!cfg.HostValidatorMap.empty()) o["HostValidatorMap"] = HandleMapJson(cfg.HostValidatorMap);
  if (!cfg.NohostValidatorList.empty()) {
    boost::json::array a;
    for (const auto& h : cfg.NohostValidatorList) a.emplace_back(h ? boost::json::value(HandleJson(*h)) : nullptr);
    o["NohostValidatorList"] = std::move(a);
  }
  if (!cfg.BlackListedAPIS.empty()) {
    boost::json::object b;
    for (const auto& [route, info] : cfg.BlackListedAPIS) {
      boost::json::object e;
      if (!info.Host.empty()) e["host"] = info.Host;
      if (info.Ruleid) e["ruleid"] = info.Ruleid;
      b[route] = std::move(e);
    }
    o["BlackListedAPIS"] = std::move(b);
  }
  boost::json::object wl = WhitelistConfigToJson(cfg.WL);
  if (!wl.empty()) o["WL"] = std::move(wl);
  return o;
}

// Logs a one-line summary with counts first, then the full JSON, so the size of the loaded policy
// can be read without going through the dump.
void OpenAPIPolicyDump(const openAPIConfig& cfg) {
  LError(nullptr, "API Validator: Policy Dump: ", "{Enabled:", cfg.Enabled, " Hostcheck:", cfg.StrictHostCheck,
         " ResponseEnabled:", cfg.ResponseEnabled, " MultiErrorEnabled:", cfg.MultiErrorEnabled,
         " OpenAPISpecFileDir:", cfg.OpenAPISpecFileDir, " Files:", cfg.OpenAPISpecValidatorMap.size(),
         " Hosts:", cfg.HostValidatorMap.size(), " Hostless:", cfg.NohostValidatorList.size(), "}");
  LError(nullptr, "API Validator: Policy Dump JSON: ");
  LError(nullptr, boost::json::serialize(OpenAPIConfigToJson(cfg)), "\ndone dumping");
}

// Builds a new config on each call and leaves existing ones untouched. It reads the switches,
// prepares the directory, loads the specs, and only then sets Enabled and fills the action table.
// An early return hands back the config before Enabled is set, with ok false.
PolicyUpdateResult OpenAPIPolicyUpdate(const SystemPolicyObject& obj, const AllowListOptions& allow_list) {
  auto cfg = std::make_shared<openAPIConfig>();
  // Ids restart with each update. Since files are loaded in name order, the same files with the
  // same contents get the same ids again.
  g_api_id = 1;
  auto enabled = obj.GetAppVal("openapispec.enabled");
  // An absent setting also compares unequal to "yes", so the module has to be switched on
  // explicitly, in exactly this spelling.
  if (enabled != "yes") {
    LError(nullptr, "API Validator: Enabled: ", Found(enabled), " enabled_str: ", enabled.value_or(""));
    LError(nullptr, "API Validator is disabled");
    return Result(cfg, false);
  }
  LError(nullptr, "API Validator: open-api-spec is enabled ");
  auto multi = obj.GetAppVal("open-api-spec-multierror-enabled");
  // Unlike the switches around it, this one is on for any value that is present except "no". An
  // absent setting leaves it off.
  cfg->MultiErrorEnabled = multi && *multi != "no";
  LError(nullptr, "API Validator: open-api-spec-multierror-enabled (by default is disabled): ", Found(multi),
         " enabled_str: ", multi.value_or(""), " final value: ", cfg->MultiErrorEnabled);
  auto host = obj.GetAppVal("openapispec.hostcheck");
  cfg->StrictHostCheck = host == "yes";
  LError(nullptr, "API Validator: StrictHostCheck ok: ", Found(host), " string: ", host.value_or(""),
         " FinalStatus: ", cfg->StrictHostCheck);
  auto resp = obj.GetAppVal("openapispec.responseenabled");
  cfg->ResponseEnabled = resp == "yes";
  LError(nullptr, "API Validator: ResponseEnabled: ", Found(resp), resp.value_or(""), " FinalStatus: ",
         cfg->ResponseEnabled);
  LError(nullptr, "API Validator: Checking for policy files");
  if (auto v = obj.GetAppVal("openapispec.version")) cfg->Version = std::string(*v);
  else LError(nullptr, "API Validator: Failed to locate the version: ");
  // Without a base directory there is nothing to load, so this ends the update, whereas a missing
  // version above is just logged.
  auto base = obj.GetAppVal("localpolicydir");
  if (!base) {
    LError(nullptr, "API Validator: Failed to locate the base_dir: ");
    return Result(cfg, false);
  }
  std::string sub = "openapispec/";
  if (auto s = obj.GetAppVal("openapispec.specfilesdir")) sub = std::string(*s);
  else LError(nullptr, "API Validator: Failed to locate the openapispec.specfilesdir config defaulting: ");
  // With a base of "/policy" and no specfilesdir setting, this gives "/policy/openapispec/".
  std::string dir = std::string(*base) + "/" + sub;

  // Can be called again, because it clears the names first. The error_code overloads report
  // failures without throwing, and an error in the middle of the listing ends the loop and makes
  // the whole call fail instead of returning a partial list.
  auto list = [&](std::vector<std::string>* names) {
    names->clear();
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      names->push_back(it->path().filename().string());
    if (ec) {
      LError(nullptr, "API Validator: Failed to read dir: ", dir, " err: ", ec.message());
      return false;
    }
    // Directory iteration order is unspecified. Sorting fixes the order in which ids are given
    // out, the order of the hostless list, and which file wins when two of them name the same
    // server.
    std::sort(names->begin(), names->end());
    return true;
  };
  std::vector<std::string> names;
  if (!list(&names)) return Result(cfg, false);

  // With strict host checking, a backup takes the place of the file it was made from: for
  // "pets.json-orig", "pets.json" is removed and the backup is renamed to "pets.json". This
  // changes the policy directory on disk, and a failed step is logged without stopping the update.
  if (cfg->StrictHostCheck) {
    for (const auto& name : names) {
      constexpr std::string_view kOrig = "-orig";
      if (name.size() < kOrig.size() || name.compare(name.size() - kOrig.size(), kOrig.size(), kOrig) != 0) continue;
      LError(nullptr, "API Validator: Skipping backup file: ", name, ", host-check is: ", true);
      std::string base_name = name.substr(0, name.size() - kOrig.size());
      LError(nullptr, "API Validator: without -org value is ", base_name);
      std::string target = dir + "/" + base_name;
      std::error_code ec;
      fs::remove(target, ec);
      if (ec) LError(nullptr, "API Validator: Failed to remove file: ", target, " err: ", ec.message());
      else LError(nullptr, "API Validator: Removed file: ", target);
      fs::rename(dir + "/" + name, target, ec);
      if (ec)
        LError(nullptr, "API Validator: Failed to rename file: ", dir + "/" + name, " to: ", target, " err: ",
               ec.message());
      else LError(nullptr, "API Validator: renamed file: ", dir + "/" + name, " to: ", target);
    }
    // The names read earlier still contain the "-orig" entries that have just been renamed, so the
    // directory is read again before loading.
    if (!list(&names)) return Result(cfg, false);
  }

  int passed = 0, failed = 0;
  for (const auto& name : names) {
    std::string path = dir + "/" + name;
    LError(nullptr, "API Validator: Opening file: ", path);
    SpecScan scan = getServersAndAPIsForValidator(path, cfg->StrictHostCheck);
    // A file without usable content is passed over and counts neither as passed nor as failed.
    if (!scan.Usable()) {
      LError(nullptr, "API Validator: Nothing valid found in file: ", path);
      continue;
    }
    // Copied first because the next statement moves scan away, and the list is needed afterwards
    // to assign ids.
    std::vector<std::string> apis = scan.apis;
    auto handle = NewvalidatorHandle(path, std::move(scan));
    if (!handle) {
      LError(nullptr, "API Validator: Failed to open file ", path);
      ++failed;
      continue;
    }
    // An API listed twice in one file keeps its first id and uses up no number. The counter runs
    // on across files, so the same API in two files gets two different ids.
    for (const auto& api : apis)
      if (!handle->ApiMap.count(api)) handle->ApiMap[api] = ++g_api_id;
    // From here on the validator is shared as const, so its ApiMap has to be complete by now. The
    // maps and the list below all point to this one object.
    std::shared_ptr<const openAPISpecValidator> h = handle;
    cfg->OpenAPISpecValidatorMap[name] = h;
    // A server key named by two files ends up with the one loaded last: if "a.json" and "b.json"
    // share a server, "b.json" answers for it.
    for (const auto& key : h->Servers) cfg->HostValidatorMap[key] = h;
    // A file that names no servers can't be found by host, so it goes into the list that the
    // handler tries when the host is unknown and strict checking is off.
    if (h->Servers.empty()) cfg->NohostValidatorList.push_back(h);
    ++passed;
  }
  LError(nullptr, "API Validator: Done reading API Validation policy file Passed:", passed, " Failed:", failed);
  // The update fails only if no file at all could be loaded. One good file is enough to carry on,
  // whatever happened to the others.
  if (cfg->OpenAPISpecValidatorMap.empty()) return Result(cfg, false);

  cfg->Enabled = true;
  cfg->Ruleid_forskip = 1;
  // Has to be settled before the loop over the policy words, which passes it on as the rule id for
  // words that have none of their own.
  if (auto d = obj.GetAppVal("openapispec.policy.defaultpolicyruleid")) {
    cfg->Defaultruleid = *ParseId(*d);
  } else {
    cfg->Defaultruleid = PolicyGetFreeRuleId();
    LError(nullptr, "API Validator: Missing ruleid for actions: openapispec.policy..defaultruleid .. creating default: ",
           cfg->Defaultruleid);
  }
  for (const auto& [rule, word] : kPolicyWords)
    cfg->Openapicheck[rule] = getOpenAPISpecActionRule(obj, word, cfg->Defaultruleid);
  // These entries have no policy word. Two of them copy the action and rule id of an entry the
  // loop has just filled, so they have to come after it.
  auto& t = cfg->Openapicheck;
  t[R::API_Skip_No_URI] = {"skipuri-never-be-here", ModuleAction::Skip, cfg->Ruleid_forskip};
  t[R::API_Host_Unavailable] = {"hostunavailable/schemaunavailable", t[R::API_Schema_Unavailable].Action,
                                t[R::API_Schema_Unavailable].Ruleid};
  t[R::API_Route_Operation_Missing] = {"routeoperationmissing/unknownerror", t[R::API_Unknown_Error].Action,
                                       t[R::API_Unknown_Error].Ruleid};
  t[R::API_WhiteListed_API] = {"white-listing", ModuleAction::Ignore, 0};
  // The 0 here is not what a blocked API reports: the handler takes the rule id from the matching
  // blocked-list entry and uses just the action from this one.
  t[R::API_BlackListed_API] = {"black-listing", ModuleAction::Block, 0};
  cfg->OpenAPISpecFileDir = dir;
  OpenAPIWLInit(*cfg, obj, allow_list);
  // From the raw object, so that a list of entries loads as an object of
  // numbered entries does.
  cfg->BlackListedAPIS = obj.GetListedApiFromAppConfig("openapispec.blacklisted-apis");
  OpenAPIPolicyDump(*cfg);
  return Result(cfg, true);
}

// Puts each "must have a value" message on a line of its own. "a: must have a valueb: must have a
// value" splits into "a", "b" and an empty tail, and comes back as "a: must have a value", a
// newline and "b: must have a value".
std::string parseParamterFailure(const std::string& text) {
  constexpr std::string_view kSep = ": must have a value";
  std::vector<std::string> pieces;
  size_t pos = 0;
  for (;;) {
    size_t at = text.find(kSep, pos);
    pieces.push_back(text.substr(pos, at == std::string::npos ? std::string::npos : at - pos));
    if (at == std::string::npos) break;
    pos = at + kSep.size();
  }
  // A single piece means the separator did not occur, so the text is returned unchanged.
  if (pieces.size() < 2) return text;
  std::string out = pieces[0] + std::string(kSep);
  for (size_t i = 1; i < pieces.size(); ++i)
    if (!pieces[i].empty()) out += "\n" + pieces[i] + std::string(kSep);
  return out;
}

// Strips the known opening phrase, splits the rest at " | " and makes one finding per part. For a
// request, the parts `Error at "/age": number must be at least 1` and `property "x" is
// unsupported` become a range finding and a new-parameter finding.
std::vector<APIMatchedRule> parseBodyFailure(const NormalizedMsgInfo& rec, const std::string& text,
                                             const std::string& prefix, const openAPIConfig& cfg, bool request) {
  std::string_view lead = request ? "request body has an error: doesn't match schema: "
                                  : "response body doesn't match schema: ";
  std::string_view rest = text;
  // A text without the expected opening is still processed, in full; the trace just notes the
  // difference.
  if (rest.substr(0, lead.size()) == lead) rest.remove_prefix(lead.size());
  else LTrace(&rec, "parseBodyFailure: leading string missing in ", request ? "request" : "response", " error: ", text);
  // Used for parts that no pattern recognises, so an unfamiliar error text is still reported.
  R fallback = request ? R::API_Request_Body_Failed : R::API_Response_Data_Failed;
  std::string label = request ? "Request body has an error: " : "Response body has an error: ";
  std::vector<std::string_view> errors;
  // At least one part always comes out, even for empty text, so the function never returns an
  // empty list.
  for (size_t pos = 0;;) {
    size_t sep = rest.find(" | ", pos);
    errors.push_back(rest.substr(pos, sep == std::string_view::npos ? std::string_view::npos : sep - pos));
    if (sep == std::string_view::npos) break;
    pos = sep + 3;
  }
  LTrace(&rec, "parseBodyFailure: errorCount: ", errors.size(), ": len: ", errors.size(), " response/response: ", request);
  std::vector<APIMatchedRule> out;
  for (size_t i = 0; i < errors.size(); ++i) {
    // Whatever follows "Schema:" is cut off before matching, which keeps it out of both the
    // pattern test and the finding's details. When the marker is absent, find returns npos and the
    // part stays whole.
    std::string_view e = errors[i].substr(0, errors[i].find("Schema:"));
    const BodyPattern* hit = nullptr;
    for (const auto& p : BodyPatterns())
      if (RE2::PartialMatch(e, p->re)) {
        hit = p.get();
        break;
      }
    if (hit) {
      LTrace(&rec, "parseBodyFailure: Match found for Name: ", hit->name, " RuleId: ", static_cast<int>(hit->rule),
             " errorIndex: ", i);
      // Recognised errors also get the request or response label, since their rules are shared by
      // both directions. The fallback rules already differ by direction, so their details go
      // without it.
      out.push_back(createMatchedRule(rec, hit->rule, prefix + label + std::string(e), cfg));
    } else {
      LTrace(&rec, "parseBodyFailure: Match not found for RuleId: ", static_cast<int>(fallback), " errorIndex: ", i,
             " error: ", e);
      out.push_back(createMatchedRule(rec, fallback, prefix + std::string(e), cfg));
    }
  }
  return out;
}

// Looks up the action and rule id that the policy update stored for this rule. Each call also
// raises a statistics counter, so a finding is counted even if the handler later discards it.
APIMatchedRule createMatchedRule(const NormalizedMsgInfo&, APIRules rule, std::string details,
                                 const openAPIConfig& cfg) {
  APIMatchedRule m;
  auto it = cfg.Openapicheck.find(rule);
  // A rule without an entry borrows the action and id of the unknown-error entry, but m.Rule and
  // the counter below keep the original rule.
  if (it == cfg.Openapicheck.end()) it = cfg.Openapicheck.find(R::API_Unknown_Error);
  if (it != cfg.Openapicheck.end()) {
    m.RuleId = it->second.Ruleid;
    m.Action = it->second.Action;
  }
  m.Rule = static_cast<PRuleDecision>(rule);
  m.Details = std::move(details);
  updateAPIRuleStats(m.Rule);
  return m;
}

// The codes are the numeric values of APIRules, so renumbering that enum means changing this
// switch too. Codes without a case, such as 19 to 21, 27 and 28, are counted as Unknown.
void updateAPIRuleStats(int32_t code) {
  auto& s = OpenAPIStats;
  switch (code) {
    case 2: Inc(s.SkipNoURI); break;
    case 3: Inc(s.HostUnavailable); break;
    case 4: Inc(s.SchemaUnavailable); break;
    case 5: Inc(s.RouteFailed); break;
    case 6: Inc(s.RouteMethodFailed); break;
    case 7: Inc(s.RouteOperationMissing); break;
    case 8: Inc(s.PathParamFailed); break;
    case 9: Inc(s.QueryParamFailed); break;
    case 10: Inc(s.HeaderParamFailed); break;
    case 11: Inc(s.CookieParamFailed); break;
    case 12: Inc(s.RequestBodyFailed); break;
    case 13: Inc(s.RequestSecurityFailed); break;
    case 14: Inc(s.ResponseCodeFailed); break;
    case 15: Inc(s.ResponseDataFailed); break;
    case 16: Inc(s.UnknownError); break;
    case 17: Inc(s.WhiteListedAPI); break;
    case 18: Inc(s.BlackListedAPI); break;
    case 22: Inc(s.ParamNew); break;
    case 23: Inc(s.ParamDataTypeMismatch); break;
    case 24: Inc(s.ParamMissingMandatory); break;
    case 25: Inc(s.ParamRangeMismatch); break;
    case 26: Inc(s.ContentTypeUnknown); break;
    case 29: Inc(s.WhiteListedRule); break;
    default: Inc(s.Unknown); break;
  }
}

// Early exits come first, from cheapest to dearest, and return Log or Ignore without touching
// rec.API. After them come the choice of validators, validation, and the filtering of findings,
// where the returned action is decided.
ModuleAction OpenAPIDataHandler(NormalizedMsgInfo& rec, const openAPIConfig* cfg) {
  if (!cfg) {
    LTrace(&rec, "OpenAPIDataHandler: no app config present");
    return ModuleAction::Ignore;
  }
  Inc(OpenAPIStats.Received);
  if (!cfg->Enabled) {
    Inc(OpenAPIStats.NoPolicy);
    return ModuleAction::Log;
  }
  auto flagged = [](const std::optional<std::vector<std::string>>& f) { return f && !f->empty(); };
  // A request whose body was cut (over a listener's cap, or sent partial by
  // the proxy) is still checked on its route, method, parameters and the
  // blocked list, without its body: skipping it whole would let any
  // request padded past the cap through them.
  if ((rec.ValidHTTPReq && flagged(rec.HTTPReq.ErrFlags)) ||
      (rec.ValidHTTPResp && (flagged(rec.HTTPResp.ErrFlags) || rec.ModuleSuggestions.RespBodyPartial))) {
    Inc(OpenAPIStats.SkippedErrors);
    return ModuleAction::Log;
  }
  // With response checks off, a record that holds just a response ends here. One that holds a
  // request as well is counted as skipped for its response and goes on with the request.
  if (!cfg->ResponseEnabled && rec.ValidHTTPResp) {
    Inc(OpenAPIStats.ResponseSkipped);
    if (!rec.ValidHTTPReq) return ModuleAction::Log;
  }
  if (rec.HTTPReq.Url == "/") {
    updateAPIRuleStats(static_cast<int32_t>(R::API_Skip_No_URI));
    return ModuleAction::Log;
  }
  const std::string& method = rec.HTTPReq.Method;
  // This has to come before routing, because RequestBuildError looks at the URL alone and relies
  // on the method having been checked.
  if (!KnownMethod(method)) {
    Inc(OpenAPIStats.UnknownMethod);
    return ModuleAction::Log;
  }

  // Built before routing, from whatever API name the record already carries, or from the URI if it
  // has none. The template found by this validation is not known yet.
  const std::string api_key = method + " " + (!rec.API.Name.empty() ? rec.API.Name : rec.HTTPReq.Uri);
  if (IsAPIWhitelisted(cfg->WL, api_key)) {
    updateAPIRuleStats(static_cast<int32_t>(R::API_WhiteListed_API));
    LTrace(&rec, "API Validator: Whitelisted API: ", api_key);
    return ModuleAction::Log;
  }

  std::vector<APIMatchedRule> findings;
  // The request's Host is preferred, and the response's headers are a fallback. If neither has
  // one, no validator is consulted and the result is Ignore.
  const ValueList* host_values = LastHost(rec.HTTPReq.CannonicalHeaders);
  if (!host_values) host_values = LastHost(rec.HTTPResp.CannonicalHeaders);
  if (host_values) {
    std::string host = host_values->back().substr(0, host_values->back().find(':'));
    // Server keys are lower case: host names compare without case.
    std::string key = "http://" + settings::ToLower(host);
    // Plain pointers are enough here, because cfg holds the shared owners for the duration of the
    // call.
    std::vector<const openAPISpecValidator*> handles;
    // A server match gives exactly one validator. The hostless ones are tried only when there is
    // no match and strict host checking is off.
    if (auto it = cfg->HostValidatorMap.find(key); it != cfg->HostValidatorMap.end()) {
      handles.push_back(it->second.get());
    } else {
      LTrace(&rec, "API Validator: Failed to get validator even for: ", key, " Now will check for NohostValidatorList");
      if (!cfg->StrictHostCheck)
        for (const auto& h : cfg->NohostValidatorList) handles.push_back(h.get());
    }
    if (handles.empty()) {
      LTrace(&rec, "API Validator: Failed to get any validator for: ", host,
             " openAPIConfigData.StrictHostCheck: ", cfg->StrictHostCheck);
      findings.push_back(createMatchedRule(rec, R::API_Schema_Unavailable,
                                           "SchemaUnavailable: Failed to get Validator for the host: " + host, *cfg));
    } else {
      // The URL as received: parameter names are case-sensitive; the router
      // compares hosts and literal path segments without case, and URL
      // parameters match their enumerations without case.
      std::string url = "http://" + host + rec.HTTPReq.Url;
      LTrace(&rec, "API Validator: ValidatorCount: ", handles.size(), " method: ", method, " url: ", MaskUrl(url), ":\n");
      // Holds the outcome so far. A route failure is kept only while nothing else is pending, a
      // routed failure replaces what was there, and a pass clears it. If three files give "no
      // route", "bad query parameter" and "passed", the record passes; if the third also has no
      // route, the query finding stays.
      std::vector<APIMatchedRule> pending;
      for (const openAPISpecValidator* h : handles) {
        ValidateResult r = Validate(rec, url, *cfg, *h);
        if (!r.routed) {
          if (pending.empty()) pending = std::move(r.findings);
          continue;
        }
        // ApiMap is looked up with the method in lower case and the path template, for example
        // "get /pets/{id}". If the key is missing the id stays 0, which is never assigned because
        // ids start at 2.
        std::string api_key = settings::ToLower(method) + " " + r.path;
        uint64_t id = 0;
        if (auto it = h->ApiMap.find(api_key); it != h->ApiMap.end()) id = it->second;
        else
          LTrace(&rec, "API Validator: ref: ", rec.Id, " failed to get apiid spec: ", h->SpecFile, " method: ", method,
                 " Path: ", r.path);
        // From here on rec.API describes the operation of the last validator that routed the
        // record. The blocked-list lookup and the allow-list key further down both read this new
        // name.
        rec.API.Name = r.path;
        rec.API.Id = id;
        rec.API.File = h->SpecFile;
        if (!cfg->BlackListedAPIS.empty()) {
          // The record's API string first; the pipeline sets it from the
          // learned path, so the operation as the document names it
          // (method and template) is tried next, then the template alone.
          const std::string operation = method + " " + rec.API.Name;
          auto it = cfg->BlackListedAPIS.find(!rec.APIString.empty() ? rec.APIString : operation);
          if (it == cfg->BlackListedAPIS.end()) it = cfg->BlackListedAPIS.find(operation);
          if (it == cfg->BlackListedAPIS.end()) it = cfg->BlackListedAPIS.find(rec.API.Name);
          if (it != cfg->BlackListedAPIS.end()) {
            // An entry without a host applies to every host. Otherwise the names are compared
            // without case and without the record's port.
            if (it->second.Host.empty() || settings::EqualsIgnoreCase(it->second.Host, host)) {
              // Filled in by hand because createMatchedRule would take the rule id from the action
              // table, while here it belongs to the blocked-list entry. That also means the
              // statistics have to be updated here.
              APIMatchedRule m;
              m.Rule = static_cast<PRuleDecision>(R::API_BlackListed_API);
              m.RuleId = it->second.Ruleid;
              m.Action = cfg->Openapicheck.count(R::API_BlackListed_API)
                             ? cfg->Openapicheck.at(R::API_BlackListed_API).Action
                             : ModuleAction::Block;
              m.Details = "black-listing";
              updateAPIRuleStats(m.Rule);
              LTrace(&rec, "API Validator API Blacklisting: msgid: ", rec.Id, " api: ", rec.API.Name, " Host: ", host,
                     it->second.Host);
              // A blocked API overrides whatever validation said, pass or failure, and ends the
              // search, so a later validator can't clear it.
              pending = {std::move(m)};
              break;
            }
            LTrace(&rec, "API Validator API Blacklisting: msgid: ", rec.Id, " api matched :", rec.API.Name,
                   " but Host failed: ", host, it->second.Host);
          }
        }
        if (!r.error && r.findings.empty()) {
          LTrace(&rec, "API Validator: Validation passed filename: ", h->SpecFile);
          pending.clear();
          break;
        }
        pending = std::move(r.findings);
      }
      findings = std::move(pending);
    }
  }

  ModuleAction action = ModuleAction::Ignore;
  if (!findings.empty()) {
    // The record's own API string comes first, then the method with the name set during routing,
    // then the method with the raw URI. The last form is what remains when no validator found a
    // route and no name was set before.
    const std::string wl_key = !rec.APIString.empty()   ? rec.APIString
                               : !rec.API.Name.empty() ? method + " " + rec.API.Name
                                                       : method + " " + rec.HTTPReq.Uri;
    std::vector<APIMatchedRule> kept;
    size_t allow_listed = 0;
    // Each finding can drop out in two ways: its rule id is allow-listed for this API, or its
    // action is Ignore. If none remain, MatchedRules becomes empty and the result is Ignore.
    for (auto& f : findings) {
      if (RuleWhitelisted(cfg->WL, wl_key, f.RuleId)) {
        updateAPIRuleStats(29);
        ++allow_listed;
        continue;
      }
      if (f.Action == ModuleAction::Ignore) {
        Inc(OpenAPIStats.PolicyIgnore);
        continue;
      }
      // The strongest action wins, by the numeric order of ModuleAction. Reordering that enum
      // would change which finding decides the result.
      if (f.Action > action) action = f.Action;
      kept.push_back(std::move(f));
    }
    rec.API.MatchedRules = std::move(kept);
    if (allow_listed) LTrace(&rec, "API Validator: white-listed-rules count: ", allow_listed);
  }
  rec.API.DebugErrorRecord.clear();
  LTrace(&rec, "API Validator: Returning with matched info: ", rec.API.Name, " finalAction: ", static_cast<int>(action));
  return action;
}

// Supplies the callbacks that the framework runs for this module. They keep no state of their own
// apart from the allow_list function.
ModuleSlots OpenAPIModuleSlots(std::function<AllowListOptions()> allow_list) {
  ModuleSlots s;
  s.init = [] { return InitOpenAPIValidator(); };
  // allow_list is called anew at each policy update, so a change in those options takes effect
  // with the next update rather than being fixed at start-up.
  s.policy = [allow_list = std::move(allow_list)](const SystemPolicyObject& obj, const ModulePolicyInfoType&) {
    return OpenAPIPolicyUpdate(obj, allow_list());
  };
  s.timer = [] {};
  s.data = [](TransactionContext*, std::any*, NormalizedMsgInfo& rec, const std::any*,
              const ModulePolicyObjType& app) -> ModuleReturn {
    // The local pointer is held until the handler returns. If the object holds no such config, the
    // handler gets null and answers Ignore.
    auto cfg = PolicyObjAs<openAPIConfig>(app.PolicyObj);
    return ModuleReturn{std::nullopt, OpenAPIDataHandler(rec, cfg.get())};
  };
  // An object that is not this module's config yields an empty JSON object instead of an error.
  s.policyJson = [](const std::any& obj) -> boost::json::value {
    if (auto c = PolicyObjAs<openAPIConfig>(obj)) return OpenAPIConfigToJson(*c);
    return boost::json::object();
  };
  return s;
}

}  // namespace dorrik::openapi
