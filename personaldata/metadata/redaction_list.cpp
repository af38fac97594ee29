/*
 * Scans a record's redaction list for an entry that covers a given header or body path on the
 * request or response side, without changing the record.
 */
#include "personaldata/metadata/redaction_list.h"

#include "core/log/log.h"

namespace dorrik {

bool metaDataHeaderInRedactionList(const NormalizedMsgInfo& rec, std::string_view header, bool response) {
  const MetaDataLocation want = response ? MetaDataLocation::ResponseHeader : MetaDataLocation::RequestHeader;
  for (const auto& [key, e] : rec.MetaDataRedactionList) {
    if (e.Meta.Loc != want) continue;
    std::string_view sub = e.Meta.SubLocation;
    // "Cookie.sid" gives "Cookie", so one listed cookie marks the entire header; the comparison
    // below is case-sensitive.
    std::string_view first = sub.substr(0, sub.find('.'));
    if (first == header) {
      LTrace(&rec, "header:", sub, " in redaction list");
      return true;
    }
  }
  return false;
}

bool metaDataBodyPathInRedactionList(const NormalizedMsgInfo& rec, std::string_view path, bool response) {
  const MetaDataLocation want = response ? MetaDataLocation::ResponseBody : MetaDataLocation::RequestBody;
  for (const auto& [key, e] : rec.MetaDataRedactionList)
    if (e.Meta.Loc == want && e.Meta.SubLocation == path) return true;
  return false;
}

}  // namespace dorrik
