#include "commands/sensor_commands.h"
#include "main/wiring.h"

namespace dorrik {

void WireSensors(StartupSeams&) {
  commands::RegisterSensorCommands();
}

}  // namespace dorrik
