// The NGINX sensors' own counters: each sensor posts its authorization
// ("auth") and access ("access") counters to the NGINX intake, which hands
// every post to update_nginx_stat under the sensor's name. Once per
// statistics period accumulate_nginx_stats sums what was posted since the
// last period over all sensors, and the default application's statistics
// message carries the sums as "SensorAuthStats" and "SensorAccessStats".
//
// One reader/writer lock orders posts, accumulation and clearing (writers)
// against filling a message and the operator's dump (readers).
//
//   update_nginx_stat("1234:w0", {.last_updated = now, .stats = &posted});
//   accumulate_nginx_stats();   // the periodic statistics
//   fill_nginx_stats(msg);      // the default application's message
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <optional>
#include <string_view>

namespace dorrik {

class JsonWriter;
struct StatsHeader;

struct NginxStatPost {
  // When the intake received the post.
  std::optional<std::chrono::system_clock::time_point> last_updated;
  // The posted JSON object; its members "auth" and "access" are objects of
  // counters. Null: the post has no statistics.
  const boost::json::object* stats = nullptr;
};

// Merges one post into the sensor's entry. With the global configuration's
// SensorSendAccumulatedStats off, posted counters are added to the entry's;
// with it on, a posted member replaces the entry's. A member that is not an
// object, and a counter that is not a number, are skipped.
void update_nginx_stat(std::string_view sensor, const NginxStatPost& post);

// The merge of one member ("auth" or "access") of a post into the sensor's
// entry; the caller holds the lock for writing.
void _update_sensor_stats_auth_access(std::string_view sensor, std::string_view member,
                                      const boost::json::object& posted);

// Rebuilds both totals from the per-sensor map and removes every sensor
// summed, so that each post is summed once. A sensor whose last post was
// already summed (same time, to the nanosecond) is skipped and kept.
void accumulate_nginx_stats();

// Empties the per-sensor map and both totals.
void nginx_clear_stats();

// Copies the non-empty totals into the message.
void fill_nginx_stats(StatsHeader& msg);

// The operator's dump: writes the members "nginx" (the per-sensor map),
// "nginx_acc_auth" and "nginx_acc_access" into the open object.
void dump_nginx_stats(JsonWriter& w);

}  // namespace dorrik
