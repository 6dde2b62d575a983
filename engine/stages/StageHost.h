// What a stage needs from the suite that runs it. The suite implements it; tests
// implement it with a fake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "engine/config/Suite.h"
#include "engine/measure/ProgressListener.h"
#include "engine/measure/SuiteClock.h"
#include "engine/protocol/CommandEncryptor.h"
#include "engine/protocol/RandomBytePool.h"

namespace Quarn {

class IAcceleratorDevice;

class Suite;

class IStageHost {
 public:
  virtual ~IStageHost() = default;

  // The suite as progress listeners see it: the `source` of every report a stage
  // makes. Empty only where no suite exists (tests).
  virtual std::shared_ptr<Suite> getListenerSource() = 0;
  // The suite's progress listener; empty while none is set. Any thread.
  virtual std::shared_ptr<IProgressListener> getProgressListener() = 0;
  // The suite's configuration; not changed while stages run.
  virtual const Config::Suite& getSuiteConfig() const = 0;
  // The clock every time of the suite is read from; may be empty.
  virtual std::shared_ptr<SuiteClock> getSuiteClock() = 0;
  // A new command cipher in the modes the suite's cipher has now, including any
  // downgrade an earlier greeting made; empty when the suite has no cipher.
  // Called by each stage object as it is constructed.
  virtual std::shared_ptr<CommandEncryptor> createCommandEncryptor() = 0;
  // The server refused an enciphered greeting: later stage ciphers start without AES.
  // Called from a stage thread.
  virtual void disableCommandAes() = 0;
  // The server refused a letter-rotated greeting: later stage ciphers start unrotated.
  virtual void disableCommandRotation() = 0;
  // A cursor over the suite's pool of random upload payload, for one stage thread
  // to take windows from without a lock; valid as long as the suite. Empty when
  // there is no pool. Any thread.
  virtual std::optional<RandomBytePool::Cursor> getPayloadCursor() { return std::nullopt; }
  // Whether the suite found the kernel accelerator when it was made.
  virtual bool hasKernelAccelerator() { return false; }
  // The device calls the transfer stages' accelerator goes through: the ones the
  // suite probed with. Empty means the system's.
  virtual std::shared_ptr<IAcceleratorDevice> getAcceleratorDevice() { return nullptr; }
};

}  // namespace Quarn
