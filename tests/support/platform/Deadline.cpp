/*
 * Bounds waits in two ways. A Watchdog registers its deadline with one shared background thread,
 * which sleeps until the earliest deadline and, if that entry is still registered, prints a report
 * and exits the process; destroying the Watchdog withdraws the entry. Both joins run under such a
 * Watchdog, since a join cannot time out by itself. waitUntil and reapChild instead poll against a
 * deadline of their own and hand the outcome back to the caller.
 */
#include "support/platform/Deadline.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>

namespace Quarn::Testing {

namespace {

using Clock = std::chrono::steady_clock;

struct Watch {
  Clock::time_point deadline;
  Millis limit;
  std::string what;
  std::function<std::string()> context;
};

// One thread watches every live Watchdog. The state is never destroyed, so the
// thread may outlive static destruction at exit.
class Watcher {
 public:
  static Watcher& instance() {
    static Watcher* watcher = new Watcher;
    return *watcher;
  }

  unsigned long long add(Watch watch) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!started_) {
      std::thread([this] { loop(); }).detach();
      started_ = true;
    }
    const unsigned long long id = ++lastId_;
    watches_.emplace(id, std::move(watch));
    // Wakes the thread because the new deadline may come before the one it is sleeping towards.
    changed_.notify_all();
    return id;
  }

  void remove(unsigned long long id) {
    std::lock_guard<std::mutex> guard(mutex_);
    watches_.erase(id);
    changed_.notify_all();
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (watches_.empty()) {
        changed_.wait(lock);
        continue;
      }
      auto first = watches_.begin();
      for (auto it = watches_.begin(); it != watches_.end(); ++it) {
        if (it->second.deadline < first->second.deadline) first = it;
      }
      // A copy: the entry may go while this thread waits.
      const Clock::time_point deadline = first->second.deadline;
      if (Clock::now() < deadline) {
        changed_.wait_until(lock, deadline);
        continue;
      }
      const Watch expired = first->second;
      // Unlocked so that `context` may itself create or destroy a Watchdog, which takes mutex_.
      lock.unlock();
      const std::string context = expired.context ? expired.context() : std::string();
      std::fprintf(stderr, "\n*** Timed out after %lld ms waiting for %s\n%s%s",
                   static_cast<long long>(expired.limit.count()), expired.what.c_str(),
                   context.c_str(), context.empty() || context.back() == '\n' ? "" : "\n");
      std::fflush(nullptr);
      // _exit runs no destructors or exit handlers, which could block on the very thread that is
      // stuck; the streams are therefore flushed just before.
      _exit(1);
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<unsigned long long, Watch> watches_;  // guarded by mutex_
  unsigned long long lastId_ = 0;                // guarded by mutex_
  bool started_ = false;                         // guarded by mutex_
};

int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Watchdog::Watchdog(std::string what, Millis limit, std::function<std::string()> context)
    : id_(Watcher::instance().add(
          Watch{Clock::now() + limit, limit, std::move(what), std::move(context)})) {}

Watchdog::~Watchdog() { Watcher::instance().remove(id_); }

void joinWithin(std::thread& thread, const std::string& what, Millis limit) {
  Watchdog watchdog("joining " + what, limit);
  thread.join();
}

void joinWithin(IThread& thread, const std::string& what, Millis limit) {
  Watchdog watchdog("joining " + what, limit);
  thread.join();
}

bool waitUntil(const std::function<bool()>& condition, Millis limit) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    // Checked after the condition, so even a limit of zero tests it once.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(Millis(5));
  }
  return true;
}

int reapChild(pid_t pid, Millis limit, bool* killed, rusage* usage) {
  if (killed) *killed = false;
  if (pid <= 0) return -1;
  const auto deadline = Clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t done = wait4(pid, &status, WNOHANG, usage);
    if (done == pid) return decode(status);
    if (done < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(Millis(5));
  }
  // The child has not been reaped yet, so its number cannot have passed to another process.
  kill(pid, SIGKILL);
  if (killed) *killed = true;
  // This wait blocks, and is repeated when a signal handler interrupts it.
  while (wait4(pid, &status, 0, usage) < 0) {
    if (errno != EINTR) return -1;
  }
  return decode(status);
}

}  // namespace Quarn::Testing
