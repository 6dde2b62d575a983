// Bounds for the waits of tests and fixtures: a test that would hang ends at
// once with what it was waiting for, instead of running into ctest's time-out
// with nothing said.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/Threading.h"

namespace Quarn::Testing {

using Millis = std::chrono::milliseconds;

// A wait for something that must happen (a reply, a log line, a connection):
// long, since it costs nothing when the thing happens, and it must not run out
// on a loaded 8-core machine running a sanitizer build.
constexpr int kEventWaitMillis = 20000;
// A join or another blocking call of the code under test: longer still, and
// short enough to end well before ctest's time-out of a test.
constexpr Millis kJoinLimit{60000};

// While it lives, the process is ended (status 1) if the scope outlives
// `limit`: it prints "Timed out after N ms waiting for <what>", then what
// `context` returns (for example a child's standard error so far). For waits
// that cannot time out by themselves: joining a thread, a blocking call of
// the code under test.
class Watchdog {
 public:
  Watchdog(std::string what, Millis limit, std::function<std::string()> context = {});
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  unsigned long long id_;
};

// Joins `thread` under a watchdog of `limit`; `what` names the thread.
void joinWithin(std::thread& thread, const std::string& what, Millis limit = kJoinLimit);
void joinWithin(IThread& thread, const std::string& what, Millis limit = kJoinLimit);

// Polls `condition` every 5 ms until it holds (true) or `limit` has passed (false).
bool waitUntil(const std::function<bool()>& condition, Millis limit);

// Waits up to `limit` for child `pid` to end; then kills it (SIGKILL) and
// reaps it, setting `*killed`, and `*usage` to what the child used. The exit
// status, 128 + signal number, or -1 when `pid` is not a child of this process.
int reapChild(pid_t pid, Millis limit, bool* killed = nullptr, rusage* usage = nullptr);

}  // namespace Quarn::Testing
