// Operator commands of the sensor registry: the last sensor message and
// configuration, and the sensors seen since the last statistics message.
#pragma once

namespace dorrik::commands {

// "dp-last-sensor-msg": {"received": the last heartbeat's body and time,
// "sent": the last sensor configuration document and time}.
// "dp-dump-sensor-list": the registry, key to sensor.
void RegisterSensorCommands();

}  // namespace dorrik::commands
