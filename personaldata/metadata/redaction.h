// Credential redaction before upload.
//
// While the session and identity work reads a record, every location whose
// value parsed as a token and whose configuration asks for redaction is put
// on the record's redaction list (`NormalizedMsgInfo::MetaDataRedactionList`)
// with the detected token form and the token's hash. In the phase just
// before upload the personal-data module first applies the list: each
// listed header, cookie, query parameter or JSON body member gets, instead
// of the credential, "hash:" and the hash, or a "[REDACTED]" marker naming
// the token form. Then it does its own masking and asks
// metaDataHeaderInRedactionList (redaction_list.h) which headers this layer
// already handled.
//
// Nothing here fails a record: a redaction that cannot be done is counted
// (MetaDataStats) and the value stays as it was; no header or parameter is
// ever removed. Log lines never carry the values replaced.
#pragma once

#include <string>
#include <string_view>

#include "personaldata/metadata/redaction_list.h"
#include "record/metadata_types.h"
#include "record/normalized_msg_info.h"

namespace dorrik {

// The key of a location on the list: its number in decimal, "." and its
// sub-location ("1.Authorization").
std::string metaDataRedactionKey(const MetaDataType& loc);

// Lists `loc` (none: nothing to list) for redaction with the token form
// and hash found when its value was parsed. Only for an application whose
// per-application "redaction" setting is on (RedactionGloballySkipped
// otherwise, and for a record without an application) and a location with
// `Redact` set (RedactionLocationNotEnabled otherwise). A later entry under
// the same key replaces the earlier one.
void metaDataUpdateRedactionList(NormalizedMsgInfo& rec, const MetaDataType* loc, MetaDataTokenSchemeType scheme,
                                 MetaDataTokenType type, std::string_view hash);

// The text that replaces a listed header, cookie or body value: "hash:"
// and the hash when there is one, else "[REDACTED][Type:" + the token
// form ("basic", "bearer", "jwt", "basic.jwt", "bearer.jwt", "custom") +
// "]".
std::string metaDataRedactionText(const MetaDataRedactionInfoType& entry);

// Applies the record's list: request and response headers and cookies,
// query parameters (the query text rebuilt from them, unless the global
// "skip-query-hash-redaction" is on) and JSON bodies (only for a record
// sent with its complete message). Path parameters and bodies of other
// kinds are left as they are and counted.
void metaDataPerformRedaction(NormalizedMsgInfo& rec);

// One header entry in one canonical header table: the first value of the
// header its sub-location names, or, for a cookie location ("Cookie.sid"),
// the named cookie inside that value, the other cookies written again as
// they were read, joined by "; ".
void metaDataRedactHeaderLocation(NormalizedMsgInfo& rec, StringListMap& headers,
                                  const MetaDataRedactionInfoType& entry);

// One body entry: the JSON member at the sub-location path of `body` set
// to the replacement text. Only for a record sent with its complete
// message (SkippedBodyHashing otherwise); a path that cannot be set leaves
// the body as it was (BodyRedactionFailed).
void metaDataRedactBodyLocation(NormalizedMsgInfo& rec, std::string& body, const MetaDataRedactionInfoType& entry);

}  // namespace dorrik
