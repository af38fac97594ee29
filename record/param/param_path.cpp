/*
 * Splits dotted parameter paths into a location and a name, and takes apart names that carry a
 * value between ".<" and ">.". For a full path, the location is read from the whole text and the
 * name from what follows the second dot, with header names then made canonical.
 */
#include "record/param/param_path.h"

#include "core/settings/parse.h"
#include "record/metadata/location_readers.h"
#include "record/normalize/canonical.h"

namespace dorrik {
namespace {

bool ContainsIgnoreCase(std::string_view text, std::string_view part) {
  return settings::ToLower(text).find(part) != std::string::npos;
}

}  // namespace

// "a.b.c.d" gives "c.d", and fewer than two dots give an empty name. The result points into `path`
// and lives no longer than that text.
std::string_view ParamGetParamNameFromPath(std::string_view path) {
  size_t first = path.find('.');
  if (first == std::string_view::npos) return {};
  size_t second = path.find('.', first + 1);
  if (second == std::string_view::npos) return {};
  return path.substr(second + 1);
}

std::string ParamFormatKeyString(MetaDataLocation location, std::string_view name) {
  if (location != MetaDataLocation::RequestHeader && location != MetaDataLocation::ResponseHeader)
    return std::string(name);
  // Cookie names are lowered whole because only the part before the first dot is made canonical
  // below: "Cookie.SID" ends as "Cookie.sid", while the tail of any other header name keeps its
  // case.
  std::string text = ContainsIgnoreCase(name, "cookie") ? settings::ToLower(name) : std::string(name);
  size_t dot = text.find('.');
  if (dot == std::string::npos) return CanonicalHeaderName(text);
  return CanonicalHeaderName(std::string_view(text).substr(0, dot)) + text.substr(dot);
}

std::pair<MetaDataLocation, std::string> GetParamNameAndLocationTypeFromPath(std::string_view path) {
  MetaDataLocation location = metaDataLocationStringToType(path);
  return {location, ParamFormatKeyString(location, ParamGetParamNameFromPath(path))};
}

bool pathHasDereivedVar(std::string_view name) {
  size_t open = name.find(".<");
  return open != std::string_view::npos && name.find(">.", open + 2) != std::string_view::npos;
}

// "items.id.<7>.name" gives base "items", key "id", value "7" and other key "name". The key needs
// a dot before it, so "id.<7>.name" returns empty details although pathHasDereivedVar accepts it.
DerivedVarDetailsType getVarDetails(std::string_view name) {
  DerivedVarDetailsType d;
  size_t open = name.find(".<");
  // Position 0 must stop here, or `open - 1` below would wrap and make rfind search the whole
  // text.
  if (open == std::string_view::npos || open == 0) return d;
  size_t close = name.find(">.", open + 2);
  if (close == std::string_view::npos) return d;
  size_t key_dot = name.rfind('.', open - 1);
  if (key_dot == std::string_view::npos) return d;
  std::string_view base = name.substr(0, key_dot);
  // Trims dots and '#' from both ends, so "items.#" becomes "items". A base made only of these
  // becomes empty.
  size_t b = base.find_first_not_of(".#");
  size_t e = base.find_last_not_of(".#");
  d.BasePath = b == std::string_view::npos ? std::string() : std::string(base.substr(b, e - b + 1));
  d.ParKeyName = std::string(name.substr(key_dot + 1, open - key_dot - 1));
  d.ParamValue = std::string(name.substr(open + 2, close - open - 2));
  d.ParOtherKeyName = std::string(name.substr(close + 2));
  return d;
}

}  // namespace dorrik
