#include "platform/Process.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "platform/Logger.h"
#include "platform/Threading.h"

namespace Quarn {

namespace {

// The holder is deliberately not destroyed, so the lock stays reachable during static destruction.
std::shared_ptr<ILock>& outputLockHolder() {
  static auto* holder = new std::shared_ptr<ILock>();
  return *holder;
}

}  // namespace

void setOutputLock(std::shared_ptr<ILock> lock) {
  std::atomic_store(&outputLockHolder(), std::move(lock));
}

std::shared_ptr<ILock> getOutputLock() { return std::atomic_load(&outputLockHolder()); }

void exitProcess(int status) {
  std::shared_ptr<ILock> lock = getOutputLock();
  if (lock) lock->lock();  // never released: the process ends inside the hold
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  // _exit runs no exit handlers or destructors and flushes no streams, hence the flushes above.
  _exit(status);
}

void fatalError(const char* name, const char* message, const char* context) {
  writeLog(LogError, __LINE__, "%s - %s (%s)", context, message, name);
  exitProcess(kExitFatal);
}

void silentTerminate() { std::abort(); }

}  // namespace Quarn
