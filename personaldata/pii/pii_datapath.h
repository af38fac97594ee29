// The personal-data module's data path: what the registry's "PII" row runs
// on every record after the final decision and before the record is queued
// for upload.
//
// For one record, in order: the metadata redaction list is applied
// (metaDataPerformRedaction), the
// headers that the application's policy names are blanked, and each half
// (request, response) is prepared (its flags and its body anonymizer chosen
// by content type) and anonymized by the application's static rule cache.
// The handler never fails a record and never changes its action.
//
// Runs on the task that holds the record; many records of one application
// are handled at once, sharing the application's caches under their locks.
#pragma once

#include "personaldata/pii/pii_types.h"
#include "pipeline/modules/module_types.h"
#include "record/normalized_msg_info.h"

namespace dorrik {

// The row's data handler. `config` is the application's policy object, or
// null when the application has none (the record is then left as it is).
// Always Log with no error.
ModuleReturn piiDataHandlerWrapper(NormalizedMsgInfo& rec, const PIIConfigType* config);

// Prepares one half and runs the static anonymization on it, unless the
// policy asks for the dynamic cache. Always returns 5 (nothing pending).
PIIEvalState piiCheck(NormalizedMsgInfo& rec, PIIHTTPMsgType half, const PIIConfigType& config);

// Sets the half's flags (isValidHeader, isValidQuery, isValidBody) and, for
// a JSON or form body the record carries, its body anonymizer. Returns 2
// (unformatted text body to treat), 4 (something to treat) or 5.
PIIEvalState piiFilterOutMsg(NormalizedMsgInfo& rec, int half, const PIIConfigType& config);

// Whether the half has a header that the header anonymizer may treat: one
// not named by the policy's redacted headers, with header anonymization on.
bool piiCheckHeader(const NormalizedMsgInfo& rec, int half, const PIIConfigType& config);

// Runs the query, body and header anonymizers with the half's entry of the
// application's static cache for the record's API key.
void piiAnonymizeFromStaticConfig(NormalizedMsgInfo& rec, PIIHTTPMsgType half, const PIIConfigType& config);

// Blanks, in both halves' canonical headers, the headers that the policy
// names, when the application's "redaction" setting is on and the module
// is enabled.
void piiPerformHeaderRedaction(const PIIConfigType& config, NormalizedMsgInfo& rec);
// Every value of every header whose lower-cased name the policy marks for
// redaction becomes "[REDACTED]".
void headerRedaction(StringListMap& headers, const PIIConfigType& config);

}  // namespace dorrik
