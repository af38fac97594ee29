// The answers the serving layer gives on its own, before any handler sees
// the request: one it could not read (400), a body or header block over
// its limit (413, 431), a transfer coding it does not know (501), no room
// to take it (503). Each is counted by status in the traffic statistics
// (ListenerBadRequest, ListenerBodyTooLarge, ListenerHeadersTooLarge,
// ListenerNotImplemented, ListenerUnavailable) and said in a line per
// status, summed once a second: a client that sends nothing but bad
// requests costs one line a second.
#pragma once

namespace dorrik::http {

// Counts and logs one such answer; any thread.
void NoteOwnAnswer(int status);

}  // namespace dorrik::http
