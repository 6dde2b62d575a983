// The privacy-consent step: when the configuration carries a privacy message
// with an acceptance time-out in days, the user accepts it (at the terminal or
// with the accept-gdpr option) before any test starts, and the acceptance is
// remembered in the settings store for that many days.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "platform/Clock.h"

namespace Quarn::Tachymark {
class AppEventHandler;
}

namespace Quarn::CLI {

class SettingsStorage;

// The settings key of the last acceptance, whole seconds since the epoch.
extern const char* const kGdprTimeStampKey;  // "Settings.GDPRTimeStamp"
// The option that accepts without a question.
extern const char* const kAcceptGdprOptionText;  // "--accept-gdpr"

// The consent step's view of the process, replaceable in tests.
struct ConsentEnvironment {
  std::shared_ptr<SettingsStorage> store;  // the process-wide store in the program
  std::shared_ptr<ISystemClock> clock;
  std::istream* in = nullptr;   // the answer
  std::ostream* out = nullptr;  // the question
  std::ostream* err = nullptr;  // the message and every other text
  std::function<bool()> stdoutIsTerminal;
  // Ends the process; never returns in the program (exitProcess).
  std::function<void(int status)> exit;
};
// The process's streams, terminal and settings store (an empty one when none is
// installed), with `clock`.
ConsentEnvironment systemConsentEnvironment(std::shared_ptr<ISystemClock> clock);

// True when days is 0 or below, or when now is later than the recorded
// acceptance plus the days. The sum saturates, so a stored time far in the
// future (or a huge day count) never wraps into "long ago".
bool isGdprAcceptanceNeeded(SettingsStorage& store, int days, ISystemClock& clock);
// Stores now as the last acceptance; the store saves it at once.
void recordGdprAcceptance(SettingsStorage& store, ISystemClock& clock);

// Shows the message framed by rules on standard error and returns true once it
// is accepted: at once when `alreadyAccepted`, else by "yes" or "y" (any case)
// typed at the terminal; empty lines ask again. A refusal, the end of the input,
// or a standard output that is no terminal calls exit(1) and returns false.
bool promptForAcceptance(const Tachymark::AppEventHandler& handler, const std::string& message,
                         const std::string& optionText, bool alreadyAccepted,
                         const ConsentEnvironment& environment);

// Called with a non-empty message and days above 0: when an acceptance is
// needed, prompts (the accept-gdpr option of the handler's options accepts)
// and records it.
void checkGdprAcceptance(const Tachymark::AppEventHandler& handler, const std::string& message,
                         int days, const ConsentEnvironment& environment);

}  // namespace Quarn::CLI
