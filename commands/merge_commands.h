// "dp-test-send-req" and "dp-test-send-resp": push a fixed test request or
// response record through stage 2, a self-test of the path from a record
// to the upload queues. The records are real ones: they reach the cloud,
// the statistics and the last-record dumps like any other.
#pragma once

#include "record/normalized_msg_info.h"

namespace dorrik::commands {

// The fixed test request of "dp-test-send-req", under the default
// application ("testmsgid", user "testuser", GET "/test").
NormalizedMsgPtr GetTestRequest();

void RegisterMergeCommands();

}  // namespace dorrik::commands
