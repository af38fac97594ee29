// The test rewriting mode: ordinary JSON traffic turned into XML, and with
// TEST_SOAP into SOAP 1.1 calls, so that the XML and SOAP handling can be
// exercised with any JSON API. The switches are read once at start
// (`Env.TestXml`, `Env.TestSoap`, core/settings/env.h); without TEST_XML
// nothing here changes a record.
//
// Runs on the task that normalizes the record; touches only that record.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "record/normalized_msg_info.h"

namespace dorrik {

inline constexpr std::string_view kSoap11EnvelopeNamespace = "http://schemas.xmlsoap.org/soap/envelope/";

// Rewrites the JSON request and response bodies of `rec` (and their
// Content-Type headers) when TEST_XML is on; the first step of the early
// normalization.
void TestModifyInput(NormalizedMsgInfo& rec);

// The XML of a JSON body; nothing (logged, and counted in
// JSONToXMLRestoreFailed) when the body is empty or does not convert.
std::optional<std::string> GetXMLFromJSON(NormalizedMsgInfo& rec, std::string_view body);

// `content` as the body of the operation element of a SOAP envelope.
std::string WrapInSOAPEnvelopeWithAction(NormalizedMsgInfo& rec, std::string_view content, std::string_view ns,
                                         std::string_view operation, std::string_view header_content);

}  // namespace dorrik
