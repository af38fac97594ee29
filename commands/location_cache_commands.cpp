/*
 * Reports which identity locations the named caches have learned for one application. The request
 * body selects the form: a usable "apiid" gives the full lists for that API, otherwise the reply
 * counts locations per API. Both forms walk kLocationCacheNames and look each cache up by name.
 */
#include "commands/location_cache_commands.h"

#include <boost/json.hpp>
#include <set>

#include "commands/command_table.h"
#include "commands/reply.h"
#include "core/settings/parse.h"
#include "personaldata/metadata/location_cache.h"

namespace dorrik::commands {
namespace {

namespace json = boost::json;

// A member that is a non-empty string, or empty.
std::string StringMember(const json::object& o, std::string_view key) {
  const auto it = o.find(key);
  // A member of another type counts as absent, so "apiid":7 given as a number selects the counts
  // and is not an error.
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().get_string());
}

json::object LocationJson(const MetaDataType& m) {
  json::object o{{"loc", static_cast<int>(m.Loc)}, {"sub_location", m.SubLocation}, {"is_cookie", m.IsCookie}};
  if (!m.JWTKey.empty()) o["jwt_key"] = m.JWTKey;
  return o;
}

}  // namespace

LocationCacheReply DumpLocationCache(const std::string& body) {
  json::object args;
  {
    // A body that does not parse, or is not an object, leaves args empty and so ends in the "app
    // name is required" reply.
    boost::system::error_code ec;
    json::value v = json::parse(body, ec);
    if (!ec && v.is_object()) args = std::move(v.get_object());
  }
  const std::string app = StringMember(args, "app");
  if (app.empty()) return {400, json::serialize(json::object{{"message", "app name is required"}})};
  json::object out{{"app", app}};

  const std::string apiid = StringMember(args, "apiid");
  if (!apiid.empty()) {
    const std::optional<uint64_t> id = settings::ParseUnsigned(apiid);
    // The test of id comes first because the other two dereference it. Both limits are accepted
    // values themselves.
    if (!id || *id < kLocationCacheMinAPIID || *id > kLocationCacheMaxAPIID)
      return {400, json::serialize(json::object{{"message", "invalid apiid"}})};
    out["apiid"] = *id;
    for (std::string_view name : kLocationCacheNames) {
      json::array list;
      // A cache with nothing learned returns null here and still gets its key, with an empty list.
      if (const auto learned = LocationCacheNamed(name)->Get(app, *id))
        for (const MetaDataType& m : *learned) list.push_back(LocationJson(m));
      out[name] = std::move(list);
    }
    return {200, json::serialize(out)};
  }

  json::object apis;
  // One API can appear in several caches, so ids are gathered in a set while entries are summed.
  // With API 7 holding 2 and 1 entries in two caches and API 9 holding 1, the reply says 2 APIs
  // and 4 entries.
  std::set<uint64_t> ids;
  uint64_t total = 0;
  for (std::string_view name : kLocationCacheNames) {
    for (const auto& [id, n] : LocationCacheNamed(name)->CountPerAPI(app)) {
      ids.insert(id);
      total += n;
      const std::string key = std::to_string(id);
      // The object is made only once per API; making it again would drop the counts of the caches
      // visited before.
      if (!apis.contains(key)) apis[key] = json::object{};
      apis[key].as_object()[name] = n;
    }
  }
  out["apis"] = std::move(apis);
  out["total_apis_cached"] = ids.size();
  out["total_entries"] = total;
  return {200, json::serialize(out)};
}

void RegisterLocationCacheCommands() {
  RegisterCommand("dp-dumplocationcache", [](const http::Request& rq, http::Response& rs) {
    LocationCacheReply r = DumpLocationCache(rq.body);
    ReplyJson(rs, r.status, std::move(r.json));
  });
}

}  // namespace dorrik::commands
