#include "personaldata/metadata/token_parse.h"

#include <algorithm>
#include <vector>

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include "core/config/global_config.h"
#include "core/config/key_hash.h"
#include "core/json/base64.h"
#include "core/json/path_query.h"
#include "core/json/writer.h"
#include "core/log/log.h"
#include "core/settings/parse.h"
#include "core/stats/stats_records.h"
#include "personaldata/metadata/metadata_names.h"
#include "personaldata/metadata/token_scheme.h"
#include "record/metadata/token_data.h"

namespace dorrik {
namespace json = boost::json;
namespace {

// Claims nest at most this deep; deeper ones are a malformed token.
constexpr size_t kMaxClaimDepth = 512;

std::string TokenHash(std::string_view text) {
  if (!GlobalConfigForThread().HashTokens) return {};
  return TokenRedactionHash(text);
}

// The second of the fields of `text` split at every single space (empty
// fields kept), or nullopt when it has only one.
std::optional<std::string_view> SecondField(std::string_view text) {
  const size_t sp = text.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  text.remove_prefix(sp + 1);
  return text.substr(0, text.find(' '));
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<json::value> ParseJson(std::string_view text, json::storage_ptr storage) {
  json::parse_options opts;
  opts.max_depth = kMaxClaimDepth;
  boost::system::error_code ec;
  json::value v = json::parse(text, ec, std::move(storage), opts);
  if (ec) return std::nullopt;
  return v;
}

// A parse that keeps nothing: whether a text is one JSON object, accepted
// exactly as `ParseJson` accepts it (the same parser and options), without
// building the value.
class ObjectCheck {
 public:
  static constexpr size_t max_object_size = json::object::max_size();
  static constexpr size_t max_array_size = json::array::max_size();
  static constexpr size_t max_key_size = json::string::max_size();
  static constexpr size_t max_string_size = json::string::max_size();

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return Begin(true); }
  bool on_object_end(size_t, json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) { return Begin(false); }
  bool on_array_end(size_t, json::error_code&) { return true; }
  bool on_key_part(json::string_view, size_t, json::error_code&) { return true; }
  bool on_key(json::string_view, size_t, json::error_code&) { return true; }
  bool on_string_part(json::string_view, size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, size_t, json::error_code&) { return Begin(false); }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(int64_t, json::string_view, json::error_code&) { return Begin(false); }
  bool on_uint64(uint64_t, json::string_view, json::error_code&) { return Begin(false); }
  bool on_double(double, json::string_view, json::error_code&) { return Begin(false); }
  bool on_bool(bool, json::error_code&) { return Begin(false); }
  bool on_null(json::error_code&) { return Begin(false); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  bool top_is_object = false;

 private:
  bool Begin(bool object) {
    if (!started_) top_is_object = object;
    started_ = true;
    return true;
  }
  bool started_ = false;
};

bool IsJsonObject(std::string_view text) {
  json::parse_options opts;
  opts.max_depth = kMaxClaimDepth;
  json::basic_parser<ObjectCheck> p(opts);
  json::error_code ec;
  const size_t n = p.write_some(false, text.data(), text.size(), ec);
  return !ec && n == text.size() && p.handler().top_is_object;
}

// Writes a value with the members of every object in ascending key order.
void WriteSorted(JsonWriter& w, const json::value& v) {
  switch (v.kind()) {
    case json::kind::object: {
      const json::object& o = v.get_object();
      // Claims objects are small: their members are sorted in place on the
      // stack, by insertion (stable, as equal keys must keep their order).
      constexpr size_t kInline = 32;
      const json::key_value_pair* inline_members[kInline];
      std::vector<const json::key_value_pair*> heap_members;
      const json::key_value_pair** members = inline_members;
      if (o.size() > kInline) {
        heap_members.resize(o.size());
        members = heap_members.data();
      }
      size_t count = 0;
      for (const auto& kv : o) members[count++] = &kv;
      const auto less = [](const json::key_value_pair* a, const json::key_value_pair* b) { return a->key() < b->key(); };
      if (count <= kInline) {
        for (size_t i = 1; i < count; ++i) {
          const json::key_value_pair* m = members[i];
          size_t j = i;
          for (; j > 0 && less(m, members[j - 1]); --j) members[j] = members[j - 1];
          members[j] = m;
        }
      } else {
        std::stable_sort(members, members + count, less);
      }
      w.BeginObject();
      for (size_t i = 0; i < count; ++i) {
        // A repeated key keeps its last value, as a decoded table would.
        if (i + 1 < count && members[i + 1]->key() == members[i]->key()) continue;
        w.Key(members[i]->key());
        WriteSorted(w, members[i]->value());
      }
      w.EndObject();
      return;
    }
    case json::kind::array:
      w.BeginArray();
      for (const auto& e : v.get_array()) WriteSorted(w, e);
      w.EndArray();
      return;
    case json::kind::string:
      w.String(v.get_string());
      return;
    case json::kind::int64:
      w.Int(v.get_int64());
      return;
    case json::kind::uint64:
      w.Uint(v.get_uint64());
      return;
    case json::kind::double_:
      w.Double(v.get_double());
      return;
    case json::kind::bool_:
      w.Bool(v.get_bool());
      return;
    case json::kind::null:
      w.Null();
      return;
  }
}

struct UnverifiedJWT {
  std::string_view header, payload, signature;  // the encoded segments
  // Most tokens parse without touching the heap.
  unsigned char buffer[2048];
  json::monotonic_resource arena{buffer, sizeof buffer};
  std::string decoded_payload;
  // An object, in `arena`: made there so that taking the parsed claims in
  // is a move, not a copy to the heap.
  json::value claims = json::value(json::storage_ptr(&arena));
};

// Reads a JWT without checking its signature; the error text names the
// fault, never the token.
std::optional<std::string> ParseUnverified(std::string_view token, UnverifiedJWT& out) {
  const size_t a = token.find('.');
  const size_t b = a == std::string_view::npos ? a : token.find('.', a + 1);
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos)
    return std::string("token is malformed: token contains an invalid number of segments");
  out.header = token.substr(0, a);
  out.payload = token.substr(a + 1, b - a - 1);
  out.signature = token.substr(b + 1);
  // The header is decoded into the payload's string, sized for the
  // larger of the two: one allocation for both.
  std::string& decoded = out.decoded_payload;
  decoded.reserve(std::max(out.header.size(), out.payload.size()) / 4 * 3 + 3);
  if (!DecodeBase64RawURL(out.header, decoded, nullptr))
    return std::string("token is malformed: could not base64 decode header");
  if (!IsJsonObject(decoded)) return std::string("token is malformed: could not JSON decode header");
  if (!DecodeBase64RawURL(out.payload, out.decoded_payload, nullptr))
    return std::string("token is malformed: could not base64 decode claim");
  auto claims = ParseJson(out.decoded_payload, &out.arena);
  if (!claims || !claims->is_object()) return std::string("token is malformed: could not JSON decode claim");
  out.claims = std::move(*claims);
  return std::nullopt;
}

// The user name of a saved Basic user object.
std::string SavedUsername(const TokenDataType& entry) {
  return JsonGet(entry.TokenParsed, "username").Text();
}

// Steps after the payload segment is known: decode it (unpadded URL-safe,
// else padded standard base64), find the claim and cut the aligned piece.
// Steps after the payload is decoded: find the string claim and cut the
// aligned piece.
std::string SnippetOfDecoded(std::string_view decoded, std::string_view path) {
  const JsonResult claim = JsonGet(decoded, path);
  if (!claim.Exists()) {
    LTrace(nullptr, "generateJWTClaimAlignedEncodedSnippet: json get failed");
    Inc(MetaDataStats.JWTSnippetFailedToGetClaim);
    return {};
  }
  const size_t last_dot = path.rfind('.');
  const std::string_view name = last_dot == std::string_view::npos ? path : path.substr(last_dot + 1);
  std::string scratch;
  std::string needle;
  needle.reserve(name.size() + 8 + claim.raw().size());
  needle.append(1, '"').append(name).append("\":\"").append(claim.TextView(scratch)).append(1, '"');
  const size_t at = decoded.find(needle);
  if (at == std::string::npos) {
    LTrace(nullptr, "generateJWTClaimAlignedEncodedSnippet: index get failed");
    Inc(MetaDataStats.JWTSnippetClainNotFound);
    return {};
  }
  // Whole 3-byte groups encode to whole 4-character groups: the snippet is
  // then a piece of the payload as sent.
  const size_t start = at / 3 * 3;
  size_t end = at + needle.size();
  end += (3 - (end - start) % 3) % 3;
  end = std::min(end, decoded.size());
  Inc(MetaDataStats.JWTSnippetParseSuccess);
  LTrace(nullptr, "generateJWTClaimAlignedEncodedSnippet: generated snippet from:", start, " to:", end);
  std::string out;
  AppendBase64RawURL(out, std::string_view(decoded).substr(start, end - start));
  return out;
}


std::string SnippetOfSegment(std::string_view segment, std::string_view path) {
  std::string decoded;
  std::string err;
  if (!DecodeBase64RawURL(segment, decoded, nullptr) && !DecodeBase64Bounded(segment, segment.size(), decoded, &err)) {
    LTrace(nullptr, "generateJWTClaimAlignedEncodedSnippet: decode failed");
    Inc(MetaDataStats.JWTSnippetDecodeFailed);
    return {};
  }
  return SnippetOfDecoded(decoded, path);
}

}  // namespace

std::string generateJWTClaimAlignedEncodedSnippet(std::string_view token, std::string_view path) {
  if (token.empty() || path.empty()) {
    LError(nullptr, "generateJWTClaimAlignedEncodedSnippet: invalid input");
    return {};
  }
  LTrace(nullptr, "generateJWTClaimAlignedEncodedSnippet: claim path:", path);
  token = TrimSpace(token);
  if (settings::StartsWithIgnoreCase(token, "bearer ")) token = TrimSpace(token.substr(7));

  // A whole token gives its payload; anything else is taken as a payload.
  std::string_view segment = token.substr(0, token.find('.'));
  if (std::count(token.begin(), token.end(), '.') == 2) {
    UnverifiedJWT jwt;
    if (auto err = ParseUnverified(token, jwt)) {
      LTrace(nullptr, "generateJWTClaimAlignedEncodedSnippet: parse failed:", *err);
      Inc(MetaDataStats.JWTSnippetParseFailed);
      return {};
    }
    segment = jwt.payload;
  }
  return SnippetOfSegment(segment, path);
}

std::optional<std::string> metaDataParseBasicToken(NormalizedMsgInfo& rec, std::string_view credentials,
                                                   std::string_view key_name, MetaDataTokenFormatType format,
                                                   std::string hash, const MetaDataType& loc) {
  std::string decoded;
  std::string err;
  if (!DecodeBase64Bounded(credentials, credentials.size(), decoded, &err)) {
    LError(&rec, "metaDataParseBasicToken: could not decode the credentials of a Basic token for key:", key_name,
           " err:", err);
    Inc(MetaDataStats.BasicTokenDecodeErr);
    return err;
  }
  const size_t colon = decoded.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string user;
  {
    JsonWriter w(user);
    w.BeginObject();
    w.Key("username");
    w.String(std::string_view(decoded).substr(0, colon));
    w.EndObject();
  }
  metaDataSaveTokenData(rec, loc.Loc, loc.SubLocation, std::move(user), std::string(credentials), key_name, format,
                        std::move(hash), std::string(credentials), "");
  Inc(MetaDataStats.BasicTokenParseSuccess);
  return std::nullopt;
}

namespace {

// The JWT parse; the decoded payload goes to `payload` when given.
MetaDataJWTResult ParseJWT(NormalizedMsgInfo& rec, std::string_view token, std::string_view key_name,
                           MetaDataTokenFormatType format, const MetaDataType& loc, std::string* payload) {
  MetaDataJWTResult r;
  UnverifiedJWT jwt;
  if (auto err = ParseUnverified(token, jwt)) {
    LTrace(&rec, "ParseUnverified error:", *err, " meta:", metaDataLocationTypeToString(&loc));
    Inc(MetaDataStats.JWTParseErr);
    r.error = std::move(err);
    return r;
  }
  std::string claims;
  claims.reserve(jwt.decoded_payload.size() + 16);
  {
    JsonWriter w(claims);
    WriteSorted(w, jwt.claims);
  }
  r.hash = TokenHash(jwt.signature);
  std::string snippet;
  if (key_name == "user_id") {
    snippet = SnippetOfDecoded(jwt.decoded_payload, "user_id");
    LTrace(&rec, "Saving JWT token in TokenData:", snippet.empty() ? "no snippet" : "with snippet");
  }
  r.signature = std::string(jwt.signature);
  metaDataSaveTokenData(rec, loc.Loc, loc.SubLocation, std::move(claims), std::string(token), key_name, format, r.hash,
                        r.signature, std::move(snippet));
  Inc(MetaDataStats.JWTTokenParseSuccess);
  if (payload) *payload = std::move(jwt.decoded_payload);
  return r;
}

}  // namespace

MetaDataJWTResult metaDataParseJWTToken(NormalizedMsgInfo& rec, std::string_view token, std::string_view key_name,
                                        MetaDataTokenFormatType format, const MetaDataType& loc) {
  return ParseJWT(rec, token, key_name, format, loc, nullptr);
}

MetaDataClaimResult metaDataGetTokenFieldValue(const NormalizedMsgInfo& rec, std::string_view path,
                                               const MetaDataType& loc) {
  const TokenDataType* entry = metaDataGetSavedTokenData(rec, loc.Loc, loc.SubLocation);
  if (!entry) {
    LTrace(&rec, "Token not already present for:", metaDataLocationTypeToString(&loc));
    return {};
  }
  LTrace(&rec, "Looking in token cache for: ", path);
  if (entry->TokenParsed.empty()) return {};
  const JsonResult r = JsonGet(entry->TokenParsed, path);
  if (!r.Exists()) {
    Inc(MetaDataStats.PathNotFoundCache);
    return {};
  }
  LTrace(&rec, "Got path from cache:", path);
  return {r.Text(), entry->JWTEncodedSnippets};
}

MetaDataTokenResult metaDataParseGetAndCacheToken(NormalizedMsgInfo& rec, std::string_view token,
                                                  std::string_view key_name, const MetaDataType& loc,
                                                  std::string* snippet_out) {
  MetaDataTokenResult r;
  const bool has_claim = !loc.JWTKey.empty();
  std::string_view received = token;  // after a custom prefix is dropped
  bool parsed_jwt = false;            // this call parsed a JWT without error
  std::string payload;                // its decoded claims

  if (TokenDataType* saved = metaDataGetSavedTokenData(rec, loc.Loc, loc.SubLocation)) {
    r.scheme = saved->DetectedType.Scheme;
    r.type = saved->DetectedType.Type;
    r.hash = saved->Hash;
    metaDataUpdateSavedTokenKeys(*saved, key_name);
    if (has_claim) {
      r.value = saved->TokenRaw;
    } else if (r.scheme == MetaDataTokenSchemeType::basic) {
      // The user name, never the encoded credentials.
      r.value = SavedUsername(*saved);
    } else {
      // An entry saved without a signature (a cookie value) stands for itself.
      r.value = saved->Signature.empty() ? saved->TokenRaw : saved->Signature;
    }
  } else {
    r.scheme = _metaDataGetSchemeType(token);
    r.type = loc.Type;
    switch (r.scheme) {
      case MetaDataTokenSchemeType::basic: {
        r.type = MetaDataTokenType::MetaDataTokenRaw;
        const auto credentials = SecondField(token);
        if (!credentials) {
          NormalizeUpdateMetaData(rec, "InvBasicType", "true");
          r.error = "Invalid basic token";
          break;
        }
        r.hash = TokenHash(*credentials);
        r.error = metaDataParseBasicToken(rec, *credentials, key_name,
                                          {MetaDataTokenSchemeType::basic, MetaDataTokenType::MetaDataTokenRaw},
                                          r.hash, loc);
        if (!has_claim)
          if (const TokenDataType* e = metaDataGetSavedTokenData(rec, loc.Loc, loc.SubLocation))
            r.value = SavedUsername(*e);
        break;
      }
      case MetaDataTokenSchemeType::bearer: {
        const auto second = SecondField(token);
        if (!second) {
          NormalizeUpdateMetaData(rec, "InvBearerType", "true");
          r.error = "Invalid bearer token";
          r.type = MetaDataTokenType::MetaDataTokenRaw;
          break;
        }
        const std::string_view bearer = *second;
        if (loc.Type == MetaDataTokenType::MetaDataTokenRaw) {
          r.value = std::string(bearer);
          r.hash = TokenHash(bearer);
        } else if (loc.Type == MetaDataTokenType::jwt) {
          MetaDataJWTResult j =
              ParseJWT(rec, bearer, key_name, {MetaDataTokenSchemeType::bearer, MetaDataTokenType::jwt}, loc, &payload);
          parsed_jwt = !j.error;
          r.value = j.signature.empty() ? std::string(bearer) : std::move(j.signature);
          r.hash = std::move(j.hash);
          r.error = std::move(j.error);
        } else {
          r.type = MetaDataTokenType::MetaDataTokenRaw;
        }
        break;
      }
      default: {
        if (loc.Type == MetaDataTokenType::MetaDataTokenRaw) {
          r.value = std::string(token);
          r.hash = TokenHash(token);
        } else if (loc.Type == MetaDataTokenType::jwt) {
          const std::string& prefix = GlobalConfigForThread().CustomTokenPrefix;  // lower case
          if (!prefix.empty() && settings::StartsWithIgnoreCase(received, prefix))
            received = TrimSpace(received.substr(prefix.size()));
          MetaDataJWTResult j = ParseJWT(
              rec, received, key_name, {MetaDataTokenSchemeType::MetaDataTokenSchemeNone, MetaDataTokenType::jwt},
              loc, &payload);
          parsed_jwt = !j.error;
          r.value = j.signature.empty() ? std::string(received) : std::move(j.signature);
          r.hash = std::move(j.hash);
          r.error = std::move(j.error);
        } else {
          r.type = MetaDataTokenType::MetaDataTokenRaw;
        }
        break;
      }
    }
  }

  std::string snippet;
  if (has_claim) {
    if (r.error) {
      LTrace(&rec, "JWT parsing failed, not dereiving session with this key");
      r.value.clear();
    } else {
      MetaDataClaimResult claim = metaDataGetTokenFieldValue(rec, loc.JWTKey, loc);
      r.value = std::move(claim.value);
      snippet = std::move(claim.snippet);
    }
    if (key_name == "user_id" && !r.error) {
      // A token parsed just now is known to be well formed: its decoded
      // payload serves.
      std::string aligned;
      if (parsed_jwt) {
        aligned = SnippetOfDecoded(payload, loc.JWTKey);
      } else {
        aligned = generateJWTClaimAlignedEncodedSnippet(received, loc.JWTKey);
      }
      if (!aligned.empty()) {
        LTrace(&rec, "Storing JWT claim aligned encoded snippet for key:", loc.JWTKey);
        NormalizeUpdateMetaData(rec, "user_id_jwt_encoded", aligned);
        snippet = std::move(aligned);
      } else {
        LTrace(&rec, "Could not generate JWT claim aligned encoded snippet for key:", loc.JWTKey);
      }
    }
  }
  if (r.value.empty())
    LTrace(&rec, "No encoded token string found for key:", key_name, " meta:", metaDataLocationTypeToString(&loc));
  if (snippet_out) *snippet_out = std::move(snippet);
  return r;
}

}  // namespace dorrik
