// The labelled recovery that keeps a task alive when one piece of its work
// fails unexpectedly.
//
// Intake tasks run each message or request under a guard:
//
//   ExceptionHandler("ENVOY", ExceptionStats.Authz, [&] {
//     ... handle one request ...
//   });
//
// When the work throws (an `LPanic`, a library exception, anything), the
// guard stops the exception, adds one to the counter, logs "Exception:" with
// the message and "Exception during <label> Stack:" with the stack at error
// level, and keeps the text as the label's last exception for the operator
// command "dp-exceptions". The guard then returns false and the task goes on
// with its next message: the failed one is dropped. Work that ends normally
// costs one relaxed load of the switch and a try block.
//
// The operator can switch the handling off ("dp-toggle-exception-handling").
// Work that starts while it is off runs with no guard at all, so a failure
// ends the process with the original stack intact for a core dump; a failure
// that reaches a guard after the switch went off is rethrown.
//
// The stack in the text is the guard's own call stack, taken when the guard
// catches the exception (the throw site is unwound by then): it names the
// task and the path that led into the guarded work.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <cxxabi.h>

namespace dorrik::guard {

// The handling switch: on at start.
bool ExceptionHandlingEnabled();
// Flips the switch and returns the new value.
bool ToggleExceptionHandling();
void SetExceptionHandling(bool on);

// A copy of the last exception text of every label, taken under the
// exceptions lock.
std::map<std::string, std::string> GetExceptions();

// The calling thread's stack as text, one frame a line, innermost first,
// without the frames of this function. `skip` drops that many more.
std::string StackTraceText(int skip = 0);

// The message of the exception being handled (call only inside a catch
// block): `what()` of a std::exception, the text of a thrown string, or the
// exception's type name otherwise.
std::string CurrentExceptionMessage();

namespace detail {
// Counts, logs and records the exception being handled. Call only inside a
// catch block.
void Recover(std::string_view label, std::atomic<uint64_t>& counter);

// Runs `work` where nothing may escape: a failure ends the process at once,
// with the stack of the throw still there for a core dump.
template <class F>
void RunOrEnd(F& work) noexcept {
  work();
}
}  // namespace detail

// Runs `work` under the guard. Returns true when it ended normally, false
// when a failure was stopped.
template <class F>
bool ExceptionHandler(std::string_view label, std::atomic<uint64_t>& counter, F&& work) {
  if (!ExceptionHandlingEnabled()) {
    std::forward<F>(work)();
    return true;
  }
  try {
    std::forward<F>(work)();
    return true;
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must finish unwinding
  } catch (...) {
    if (!ExceptionHandlingEnabled()) throw;
    detail::Recover(label, counter);
    return false;
  }
}

// The last stop of a layer that runs work for others (a listener's
// handlers, a worker pool's tasks), so that one failure does not end the
// thread that serves the rest. With the handling switch on it stops what
// escapes `work` as the guard does (counted, logged, kept under `label`)
// and returns false: the layer then answers or drops that piece of work.
// With the switch off it stops nothing: a failure ends the process
// (std::terminate, which names the exception on standard error), as one
// outside any guard does. The layer's own catch blocks never decide.
//
//   if (!LastStop("HTTP", TrafficStats.UnknownErrors, [&] { handler(ex); })) {
//     ex.response().Set(500, "Internal Server Error");
//   }
template <class F>
bool LastStop(std::string_view label, std::atomic<uint64_t>& counter, F&& work) {
  if (!ExceptionHandlingEnabled()) {
    detail::RunOrEnd(work);
    return true;
  }
  try {
    std::forward<F>(work)();
    return true;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    if (!ExceptionHandlingEnabled()) std::terminate();
    detail::Recover(label, counter);
    return false;
  }
}

// Tests: forget every recorded exception and switch the handling back on.
void ResetExceptionsForTest();

}  // namespace dorrik::guard
