#include "record/param/param_retrieve.h"

#include <utility>

#include "core/json/path_query.h"
#include "core/log/log.h"
#include "core/settings/parse.h"
#include "core/stats/stats_records.h"
#include "record/body/json_body.h"
#include "record/metadata/location_readers.h"
#include "record/metadata/token_data.h"
#include "record/normalized_msg_info.h"

namespace dorrik {

// The trace lines print the parameter and the values in Go's value form.
void AppendText(std::string& out, const ParamInfoType& v, bool) {
  out += '{';
  out += v.Value;
  out += ' ';
  out += std::to_string(v.DataType);
  out += '}';
}

void AppendText(std::string& out, const ParamCfgType& p, bool) {
  out += text::Format("{%d %s {%s %s %s %s} %s}", static_cast<int>(p.Location), p.Name, p.DereivedDetails.BasePath,
                      p.DereivedDetails.ParKeyName, p.DereivedDetails.ParamValue,
                      p.DereivedDetails.ParOtherKeyName, p.RelationshipId);
}

namespace {

void SaveJsonText(const JsonResult& r, bool filter, std::vector<ParamInfoType>& out,
                  const ParamsExcludeValuesType& excluded) {
  std::string scratch;
  ParamSaveStringResult(r.TextView(scratch), filter, out, excluded);
}

// Calls fn for every element of the list `list` that is not itself a list,
// in document order, descending into nested lists. An explicit stack, cut
// at the body depth limit, keeps a deeply nested body from exhausting the
// thread's stack; lists nested deeper than the limit are left out.
template <class Fn>
void ForEachLeafElement(const JsonResult& list, Fn&& fn) {
  struct Level {
    std::vector<JsonResult> elements;
    size_t next = 0;
  };
  std::vector<Level> stack;
  auto push = [&stack](const JsonResult& l) {
    Level level;
    l.ForEachElement([&level](const JsonResult& e) { level.elements.push_back(e); });
    stack.push_back(std::move(level));
  };
  push(list);
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.next == top.elements.size()) {
      stack.pop_back();
      continue;
    }
    JsonResult e = std::move(top.elements[top.next++]);
    if (e.IsArray()) {
      if (stack.size() < kBodyJsonMaxDepth) push(e);
    } else {
      fn(e);
    }
  }
}

// Within the objects at the base path, those whose key holds exactly the
// value give their other key's values.
void DerivedSearch(const NormalizedMsgInfo& rec, std::string_view body, const DerivedVarDetailsType& d, bool filter,
                   std::vector<ParamInfoType>& out, const ParamsExcludeValuesType& excluded) {
  JsonResult base = JsonGet(body, d.BasePath);
  if (!base.Exists()) return;
  auto examine = [&](const JsonResult& x) {
    if (!x.IsObject()) return;
    JsonResult key = x.Get(d.ParKeyName);
    if (!key.Exists()) {
      LError(&rec, "TODO: Expectation everything is a string but Type is NULL");
      return;
    }
    switch (key.kind()) {
      case JsonKind::kString: {
        std::string scratch;
        if (key.TextView(scratch) != d.ParamValue) return;
        JsonResult other = x.Get(d.ParOtherKeyName);
        if (!other.Exists()) return;
        if (other.IsArray()) {
          other.ForEachElement([&](const JsonResult& e) { SaveJsonText(e, filter, out, excluded); });
        } else {
          SaveJsonText(other, filter, out, excluded);
        }
        return;
      }
      case JsonKind::kNull:
        LError(&rec, "TODO: Expectation everything is a string but Type is NULL");
        return;
      case JsonKind::kTrue:
      case JsonKind::kFalse:
        LError(&rec, "TODO: Expectation everything is a string but Type is BOOL");
        return;
      case JsonKind::kNumber:
        LError(&rec, "TODO: Expectation everything is a string but Type is NUM");
        return;
      case JsonKind::kJson:
        return;
    }
  };
  if (base.IsArray()) {
    ForEachLeafElement(base, examine);
  } else {
    examine(base);
  }
}

// Request and response bodies.
ParamRetType RetrieveBody(NormalizedMsgInfo& rec, const ParamCfgType& param, bool filter,
                          const ParamsExcludeValuesType& excluded, std::vector<ParamInfoType>& out) {
  const bool request = param.Location == MetaDataLocation::RequestBody;
  if (request ? !rec.ValidHTTPReq : !rec.ValidHTTPResp) return ParamRetType::WrongSide;
  const std::string& raw = request ? rec.HTTPReq.Body : rec.HTTPResp.Body;
  const FuncValidateContentType validate = request ? rec.HTTPReq.ValidateContent : rec.HTTPResp.ValidateContent;
  const std::optional<std::string>& transformed = request ? rec.HTTPReq.TransformedBody : rec.HTTPResp.TransformedBody;
  if (raw.empty()) return ParamRetType::NotFound;
  if (filter && validate != nullptr && !validate(raw)) {
    LError(&rec, "JSON unparsable");
    Inc(MetaDataStats.JSONValidateFailed);
    return ParamRetType::BodyInvalid;
  }
  std::string_view body = transformed ? std::string_view(*transformed) : std::string_view(raw);

  if (param.IsDerived()) {
    DerivedSearch(rec, body, param.DereivedDetails, filter, out, excluded);
    return out.empty() ? ParamRetType::NotFound : ParamRetType::Found;
  }
  JsonResult r = JsonGet(body, param.Name);
  if (!r.Exists()) return ParamRetType::NotFound;
  LTrace(&rec, "API:", rec.APIString, " param.Name:", param.Name, " exists");
  if (r.IsArray()) {
    ForEachLeafElement(r, [&](const JsonResult& e) { SaveJsonText(e, filter, out, excluded); });
  } else {
    SaveJsonText(r, filter, out, excluded);
  }
  return ParamRetType::Found;
}

ParamRetType RetrieveRequestHeader(NormalizedMsgInfo& rec, const ParamCfgType& param, bool filter,
                                   const ParamsExcludeValuesType& excluded, std::vector<ParamInfoType>& out) {
  if (!rec.ValidHTTPReq) return ParamRetType::WrongSide;
  if (const std::string* v = FirstValue(rec.HTTPReq.CannonicalHeaders, param.Name)) {
    ParamSaveStringResult(*v, filter, out, excluded);
    return ParamRetType::Found;
  }
  // A token (or cookie) already read under this name on this record.
  if (TokenDataType* token = metaDataGetSavedTokenData(rec, param.Location, param.Name)) {
    Inc(MetaDataStats.RawTokenGetSuccess);
    ParamSaveStringResult(token->TokenRaw, filter, out, excluded);
    metaDataUpdateSavedTokenKeys(*token, param.Name);
    return ParamRetType::Found;
  }
  // "Header.member": the part before the "." names the header; for the
  // cookie header the rest names a cookie.
  const std::string_view header = std::string_view(param.Name).substr(0, param.Name.find('.'));
  MetaDataType loc;
  loc.Loc = param.Location;
  loc.SubLocation = param.Name;
  loc.IsCookie = loc.Redact = settings::EqualsIgnoreCase(header, "cookie");
  const std::string value(metaDataGetFromLocationHeader(rec, loc, rec.HTTPReq.CannonicalHeaders));
  if (value.empty()) return ParamRetType::NotFound;
  if (loc.IsCookie) {
    // The next retrieval of this name finds it as a token.
    metaDataSaveTokenData(rec, param.Location, param.Name, std::string(), value, param.Name,
                          MetaDataTokenFormatType{}, std::string(), std::string(), std::string());
    Inc(MetaDataStats.UnparsedTokenSaves);
  }
  ParamSaveStringResult(value, filter, out, excluded);
  return ParamRetType::Found;
}

}  // namespace

bool ParamValidParamString(std::string_view value, const ParamsExcludeValuesType& excluded) {
  if (value.empty()) return false;
  if (excluded.find(settings::ToLower(value)) != excluded.end()) {
    Inc(SessionGlobalStats.ExcludedID);
    return false;
  }
  return true;
}

void ParamSaveStringResult(std::string_view value, bool filter, std::vector<ParamInfoType>& out,
                           const ParamsExcludeValuesType& excluded) {
  std::string lower = settings::ToLower(value);
  if (filter) {
    if (lower.empty()) {
      LTrace(nullptr, "Null value, not saved");
      return;
    }
    if (excluded.find(lower) != excluded.end()) {
      LTrace(nullptr, "value:", lower, " filtered, not saved");
      return;
    }
  }
  out.push_back(ParamInfoType{std::move(lower), 3});
}

ParamRetrieveResult ParamRetrieveData(NormalizedMsgInfo& rec, const ParamCfgType& param, bool filter,
                                      const ParamsExcludeValuesType& excluded) {
  ParamRetrieveResult res;
  std::vector<ParamInfoType>& out = res.values;
  switch (param.Location) {
    case MetaDataLocation::RequestHeader:
      res.ret = RetrieveRequestHeader(rec, param, filter, excluded, out);
      break;
    case MetaDataLocation::RequestURI:
      if (!rec.ValidHTTPReq) {
        res.ret = ParamRetType::WrongSide;
        break;
      }
      ParamSaveStringResult(rec.HTTPReq.Uri, filter, out, excluded);
      res.ret = ParamRetType::Found;
      break;
    case MetaDataLocation::RequestQuery: {
      if (!rec.ValidHTTPReq) {
        res.ret = ParamRetType::WrongSide;
        break;
      }
      auto it = rec.QueryParams.find(param.Name);
      if (it == rec.QueryParams.end()) {
        res.ret = ParamRetType::NotFound;
        break;
      }
      for (std::string_view v : it->second) {
        // Every piece between the commas, empty ones included.
        for (;;) {
          size_t comma = v.find(',');
          ParamSaveStringResult(v.substr(0, comma), filter, out, excluded);
          if (comma == std::string_view::npos) break;
          v.remove_prefix(comma + 1);
        }
      }
      res.ret = ParamRetType::Found;
      break;
    }
    case MetaDataLocation::RequestPath: {
      if (!rec.ValidHTTPReq) {
        res.ret = ParamRetType::WrongSide;
        break;
      }
      auto it = rec.PathParams.find(param.Name);
      if (it == rec.PathParams.end()) {
        res.ret = ParamRetType::NotFound;
        break;
      }
      ParamSaveStringResult(it->second, filter, out, excluded);
      res.ret = ParamRetType::Found;
      break;
    }
    case MetaDataLocation::RequestBody:
    case MetaDataLocation::ResponseBody:
      res.ret = RetrieveBody(rec, param, filter, excluded, out);
      break;
    case MetaDataLocation::ResponseHeader:
      if (!rec.ValidHTTPResp) {
        res.ret = ParamRetType::WrongSide;
        break;
      }
      if (const std::string* v = FirstValue(rec.HTTPResp.CannonicalHeaders, param.Name)) {
        ParamSaveStringResult(*v, filter, out, excluded);
        res.ret = ParamRetType::Found;
      } else {
        res.ret = ParamRetType::NotFound;
      }
      break;
    default:
      LTrace(&rec, "RetrieveData: Unsupported location: ", param);
      res.ret = ParamRetType::NotFound;
      break;
  }
  LTrace(&rec, "RetrieveData: Returning result for location: ", static_cast<int>(param.Location),
         " param: ", param.Name, " ret: ", static_cast<int>(res.ret), " len: ", out.size(), " data: ", out);
  return res;
}

}  // namespace dorrik
