// What the sniffer intake reads of the settings, handed to it at start.
#pragma once

#include <string>

namespace dorrik {

struct SnifferOptions {
  std::string socket_path = "/tmp/suricata.socket";
  std::string host_name = "unknown";  // this process's host name
  std::string sensor_instance;        // SNIFFER_SENSOR_INSTANCE; empty: none
  bool relay = false;                 // batches go to the remote controller
  bool f5_simulation = false;         // relay as simulated F5 records
  std::string f5_source_key = "8f14e45f-ceea-467f-a0e6-b2a5e3c1d2f4";
};

}  // namespace dorrik
