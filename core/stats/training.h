// Which applications are in their training window, when the upload sends
// every record complete so that the cloud can learn the application's
// traffic.
//
// The debug timer rebuilds the map every 30 seconds from the policy's
// application list and the per-application options "force-training",
// "training-start-tod" (H:MM:SS or HH:MM:SS, local time) and
// "training-duration-min", and publishes it whole; readers on other tasks
// see the old map or the new one.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace dorrik {

using TrainingMap = std::map<std::string, bool, std::less<>>;

// Whether `now` lies strictly inside the window that starts today (local
// time) at `start_tod` and lasts `duration_min` minutes. False, with the
// reason in `err`, when `start_tod` is not a time of day.
bool InTrainingWindow(std::string_view start_tod, int64_t duration_min, std::chrono::system_clock::time_point now,
                      std::string* err);

// The flags of every application of the policy's list, at `now`; counts
// InvalidTrainingTOD for each bad start time.
TrainingMap BuildTrainingMap(std::chrono::system_clock::time_point now);

// Builds the map at `now` and publishes it.
void UpdateTrainingMap(std::chrono::system_clock::time_point now);

// The map in force; empty until the first update.
std::shared_ptr<const TrainingMap> GetTrainingMap();

// Whether the application is in training in the map in force.
bool AppInTraining(std::string_view app);

}  // namespace dorrik
