// The last step before a record is queued for upload: identity fields,
// a few session-metadata notes, the encode-ready header records and the
// token claims. What it writes is shared by the cloud and logging uploads.
#pragma once

#include <functional>
#include <string>

#include "record/normalized_msg_info.h"

namespace dorrik {

void PreEnqueuePopulateCommonData(NormalizedMsgInfo& rec);

// Fill HTTPReq.EncodeReqHeaders / HTTPResp.EncodeRespHeaders from the
// canonical header maps (the maps themselves are not changed).
void prepareReqHeadersToEncode(NormalizedMsgInfo& rec);
void prepareRespHeadersToEncode(NormalizedMsgInfo& rec);
// Notes "TokenData" with the parsed claims of every token, when enabled.
void prepareTokenClaims(NormalizedMsgInfo& rec);


}  // namespace dorrik
