// The Session row's data handler: for every record of an identified
// application it applies the response-code override, hashes the request's
// auth token into `AuthSessionKey`, finds or creates the record's session
// (session_key_resolution.h), carries the session's user id, role and MCP
// server identity between the session and its records, counts the
// session's responses and notes it all in the record's session metadata.
//
// It never blocks a record: every path votes Ignore. The modules after it
// in the phase read what it leaves: `AuthSessionKey`, `SessionCache`,
// `UserId`, `UserRole`.
#pragma once

#include <any>
#include <string>

#include "identity/session/session_cache.h"
#include "pipeline/modules/registry.h"
#include "record/normalized_msg_info.h"

namespace dorrik {

struct TransactionContext;

// The module's data-handler slot.
ModuleReturn sessionDataHandler(TransactionContext* tc, std::any* module_data, NormalizedMsgInfo& rec,
                                const std::any* global_policy, const ModulePolicyObjType& app_policy);

// Appends, in the request map, the "exp" claim of every parsed token of the
// record under each metadata name that used it, followed by "_expiry"
// ("auth_session_key_expiry").
void sessionPopulateSessionMiscData(NormalizedMsgInfo& rec);

// Learns an MCP session's server id from the response body and its host
// from the request (or the transaction's request record), when the
// response carries "Mcp-Session-Id"; notes both.
void populateMCPSessionInfo(NormalizedMsgInfo& rec, SessionCacheType& entry, TransactionContext* tc);

// A session's creation time as "session_created_time" shows it: local
// "2006-01-02 15:04:05.000".
std::string SessionCreatedTimeText(SessionTime t);

}  // namespace dorrik
