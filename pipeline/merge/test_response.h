// The fixed response record that the command service pushes through stage 2
// as a self-test of the path from a record to the upload queue.
#pragma once

#include "record/normalized_msg_info.h"

namespace dorrik {

// A new record on each call: a response half with the id "testmsgid" from
// "1.1.1.1", started now, 10 us to the last byte sent downstream, status 200,
// the header "TestKey: testheadervalue" and the body {"respkey":"value"}.
// Everything else is zero; the caller picks the application.
NormalizedMsgPtr GetResp();

}  // namespace dorrik
