// Every status the program ends with, named for its cause, in one place.
// README.md's "Exit statuses" table lists the same numbers (a test holds the
// two together), so scripts can rely on what it says.
#pragma once

namespace Quarn {

enum ExitStatus : int {
  // A run finished and its result was written; help, version or the server
  // list was printed.
  kExitSuccess = 0,
  kExitHelpOrVersion = 0,
  // Start-up and usage: the sample table could not be allocated, an output
  // format that does not exist, two server choices, the privacy consent refused
  // or needed without a terminal.
  kExitAllocationFailed = 1,
  kExitInvalidFormat = 1,
  kExitSecondServerChoice = 1,
  kExitConsentMissing = 1,
  // What fatalError ends with (the configuration, the server choice, server
  // selection, the HTTP fallback), a stage error, an invalid trace level.
  kExitFatal = 2,
  kExitStageFailed = 2,
  kExitInvalidTraceLevel = 2,
  // Both binding options given; the HTTP fallback's wait for its workers failed.
  kExitBothBindings = 3,
  kExitWorkersWaitFailed = 3,
  // Not all of the output reached standard output (a full device, a closed
  // descriptor, a reader that went away).
  kExitOutputFailed = 4,
  // -u/--unit without a value or with a name that is no unit.
  kExitInvalidUnit = 117,
  // The configuration service answered that the request limit is reached; a
  // shell sees it modulo 256, as 173.
  kExitRateLimited = 429,
  // Any other option error: the option parser's result, -1, as the process
  // reports it.
  kExitOptionError = 255,
};

// Each distinct status once, in the order of the README's table.
inline constexpr ExitStatus kExitStatuses[] = {
    kExitSuccess,      kExitAllocationFailed, kExitFatal,       kExitBothBindings,
    kExitOutputFailed, kExitInvalidUnit,      kExitRateLimited, kExitOptionError,
};

}  // namespace Quarn
