/*
 * Binds two command names to small handlers that ignore the request and send JSON text built by
 * the sensor code, with status 200.
 */
#include "commands/sensor_commands.h"

#include "commands/command_table.h"
#include "commands/reply.h"
#include "pipeline/sensors/sensor_registry.h"
#include "pipeline/sensors/sensor_routes.h"

namespace dorrik::commands {

void RegisterSensorCommands() {
  RegisterCommand("dp-last-sensor-msg", [](const http::Request&, http::Response& rs) {
    ReplyJson(rs, 200, LastSensorMessageJson());
  });
  RegisterCommand("dp-dump-sensor-list", [](const http::Request&, http::Response& rs) {
    ReplyJson(rs, 200, SensorRegistryJson());
  });
}

}  // namespace dorrik::commands
