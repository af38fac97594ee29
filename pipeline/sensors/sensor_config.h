// The sensor configuration document: what heartbeat-capable sensors get
// back from the sensor-configuration and heartbeat routes.
//
// A JSON array of four entries, in this order, each {"Type", "Policy",
// "Version"} with no key ever left out:
//
//   [{"Type":"urlbypass","Policy":[<URL patterns>],"Version":"<md5>"},
//    {"Type":"headerbypass","Policy":[{"<Header>":"<pattern>"},..],"Version":"<md5>"},
//    {"Type":"backoff_milliseconds","Policy":[5000],"Version":""},
//    {"Type":"sampling_rate","Policy":[100],"Version":""}]
//
// The two bypass entries carry the ingress bypass filters' sensor rules
// only while "sensor-config-sync" is on in the global configuration;
// otherwise their lists and versions are empty. The two figures come from
// the app-domain record.
#pragma once

#include <string>

namespace dorrik {

// The document as JSON text. Also becomes the last document served.
std::string GetSensorConfig();

// {"policy": [the last document's entries], "timestamp": when it was
// made}, or null before the first one.
std::string LastSensorConfigJson();

// Tests: forget the last document.
void ResetSensorConfigForTest();

}  // namespace dorrik
