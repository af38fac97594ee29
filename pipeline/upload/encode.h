// Turns a traffic record into its upload record.
//
// Runs on the connector tasks, many at once, and only reads the record: the
// same record may be encoded by a cloud and a logging connector at the
// same time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/stats/stats_records.h"
#include "pipeline/modules/module_types.h"
#include "pipeline/upload/upload_record.h"
#include "record/normalized_msg_info.h"

namespace dorrik {

// The connector context: RunContextSaas (cloud) or RunContextLogging.

// Whether the record is sent with bodies and every header.
bool ShouldSendCompleteMsg(const NormalizedMsgInfo& rec);

// Encodes `rec`; `keep` (may be null) is stored in the result so that its
// body views stay valid.
std::shared_ptr<PEncodedNormalizedMsgInfo> EncodeNormalizedData(SaasStatsType& stats, const NormalizedMsgInfo& rec,
                                                                 RunContextType context,
                                                                 std::shared_ptr<const NormalizedMsgInfo> keep = {});
// Encodes `rec` into `out`, which is cleared first and keeps the room its
// strings had: a task that writes one record after another through the
// same `out` allocates next to nothing per record. The body views point
// into `rec`, so `out` is written out before `rec` goes; `out.Keep` stays
// empty.
void EncodeNormalizedData(SaasStatsType& stats, const NormalizedMsgInfo& rec, RunContextType context,
                          PEncodedNormalizedMsgInfo& out);

void EncodeRequestHeaders(bool complete, bool optimized, const NormalizedMsgInfo& rec, PEncodedNormalizedMsgInfo& out);
void EncodeResponseHeaders(bool complete, bool optimized, const NormalizedMsgInfo& rec, PEncodedNormalizedMsgInfo& out);

// The name of an L4 protocol number: "L4Proto_Unknown", "L4Proto_TCP", or the number.
std::string L4ProtocolName(PL3L4Headers_PL4Protocol p);

// The last record the cloud connector encoded, as JSON ("dp-last-saas-log");
// empty before the first. The connector tasks set it from the JSON they
// wrote into their batches, once for each bulk of records they take.
std::string LastSaasEncodedMsg();
void SetLastSaasEncodedMsg(std::shared_ptr<const std::string> json);

}  // namespace dorrik
