// The BrokenUserAuth row's data handler (phase p1a, after Session): for
// every request of an application whose policy enables the module it
// checks the auth token that the Session row found: a request to an API
// marked authenticated must carry one, it must parse, and a JSON Web
// Token's expiry plus the grace period must not be past at the
// transaction's start. A finding is noted as one word under "BUAEvent"
// (the alerts row turns it into an alert once the response code is known)
// and the row votes the policy's action. The JWT kid check follows on the
// same requests.
//
// Reads what the Session row leaves on the record: `AuthSessionKey`, and
// in the request's session metadata "auth_session_key_type",
// "auth_session_key_expiry" and "auth_session_parse_err".
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "identity/bua/bua_policy.h"
#include "pipeline/modules/registry.h"

namespace dorrik {

struct NormalizedMsgInfo;
struct TransactionContext;

// The data-handler slot; `ctx` gives `IsAuth` (off without a context).
ModuleReturn BrokenUserAuthDataHandler(TransactionContext* ctx, NormalizedMsgInfo& rec,
                                       const ModulePolicyObjType& app_policy, const BrokenUserAuthOptions& options);

// The token checks of one request to `api`; answers the row's vote.
ModuleAction BrokenUserAuthProcessReq(NormalizedMsgInfo& rec, const BrokenUserAuthConfigType& cfg, bool is_auth,
                                      std::string_view api);

// The request's metadata marks its auth token as a JSON Web Token.
bool isJwtToken(const NormalizedMsgInfo& rec);

// The auth token's expiry in Unix seconds, when the request notes one that
// parses.
std::optional<int64_t> getAuthTokenExpiryTime(const NormalizedMsgInfo& rec);

// Whether a token expiring at `expiry` (Unix seconds) is past it and
// `grace_seconds` more at `at`: valid up to and including that instant.
bool TokenExpiredAt(int64_t expiry, uint64_t grace_seconds, std::chrono::system_clock::time_point at);

}  // namespace dorrik
