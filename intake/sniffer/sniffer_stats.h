// The sniffer sensor statistics, both halves.
//
// Relay side: once per statistics period the relaying data path sends its
// own counters to the remote controller (CreateSnifferSensorStats), and
// every reply from the controller may name a new sniffer logging mode
// (UpdateSnifferSensorLoggingLevel).
//
// Controller side: each relaying sensor posts its statistics
// (SnifferStatsHandler), which are merged into that sensor's entry; once
// per period all entries are added up into the accumulated table and the
// entries are dropped, so each period sums only what arrived since the
// last one.
//
// Merging, for both: a member whose stored and incoming values are both
// objects is merged one level down, where numbers are added and everything
// else is replaced; any other member is replaced. Only two levels are
// merged: top-level numbers, and anything deeper than the second level,
// are replaced.
#pragma once

#include <functional>
#include <string>

#include <boost/json/object.hpp>

#include "core/http/headers.h"
#include "core/http/message.h"

namespace dorrik {

class JsonWriter;

// Relay side.

// Encodes this path's statistics and queues them (type 7, application
// "default") for the remote controller; resets the statistics records
// first when `clear_after_encode`.
void CreateSnifferSensorStats(bool clear_after_encode);
// Applies the "X-Qz-Logging-Level" of a reply from the remote controller;
// null does nothing.
void UpdateSnifferSensorLoggingLevel(const http::Headers* headers);

// Controller side.

// One sensor's statistics post. The caller counts it and answers it.
void SnifferStatsHandler(const http::Request& rq);
// The sender part of a sensor key: the address without its port (an IPv6
// address keeps its brackets).
std::string SnifferSenderHost(const std::string& remote_addr);
// Merges `incoming` into the sensor's entry. Takes the lock itself.
void update_sniffer_per_sensor_map(const std::string& sensor_key, const boost::json::object& incoming);
// Replaces the accumulated table by the sum of all entries and drops them.
void SnifferStatsAccumulate();
// Runs `read` on the accumulated table under the read lock.
void ReadSnifferAccumulatedStats(const std::function<void(const boost::json::object&)>& read);

// The accumulated table as a JSON object (keys sorted), or empty when the
// table is: what the periodic statistics send as "SensorStats".
std::string SnifferAccumulatedStatsJson();
// The operator dump: members "sniffer" (the per-sensor entries) and
// "sniffer_acc" (the accumulated table) into the open object.
void DumpSnifferStats(JsonWriter& w);

// The merge rule, exposed for tests.
void MergeSnifferStats(boost::json::object& stored, const boost::json::object& incoming);

// Tests: a copy of one sensor's entry (empty when none) and a fresh state.
boost::json::object SnifferSensorEntryForTest(const std::string& sensor_key);
size_t SnifferSensorCountForTest();
void ResetSnifferStatsForTest();

}  // namespace dorrik
