/*
 * Turns a status into one step of its traffic counter and one note on its summed log line. A
 * status without a case is neither counted nor logged, so a new answer needs both a line and a
 * case here.
 */
#include "core/http/own_answers.h"

#include "core/log/summed_log_line.h"
#include "core/stats/stats_records.h"

namespace dorrik::http {

void NoteOwnAnswer(int status) {
  // Function statics are built once, on the first call, even when threads race to it. All callers
  // then share them, so the sums cover every listener in the process.
  static log::SummedLogLine bad(log::Level::Error, "HTTP: answered 400 Bad Request to a request that could not be read");
  static log::SummedLogLine large(log::Level::Error, "HTTP: answered 413 Request Entity Too Large to a body over its limit");
  static log::SummedLogLine header(log::Level::Error,
                                "HTTP: answered 431 Request Header Fields Too Large to a header block over its limit");
  static log::SummedLogLine coding(log::Level::Error,
                                "HTTP: answered 501 Not Implemented to a transfer coding the listeners do not decode");
  static log::SummedLogLine busy(log::Level::Info, "HTTP: answered 503 Service Unavailable");
  switch (status) {
    case 400: Inc(TrafficStats.ListenerBadRequest); bad.Note(); break;
    case 413: Inc(TrafficStats.ListenerBodyTooLarge); large.Note(); break;
    case 431: Inc(TrafficStats.ListenerHeadersTooLarge); header.Note(); break;
    case 501: Inc(TrafficStats.ListenerNotImplemented); coding.Note(); break;
    // The budget's own line already says why at error level.
    case 503: Inc(TrafficStats.ListenerUnavailable); busy.Note(); break;
    default: break;
  }
}

}  // namespace dorrik::http
