/*
 * Decides whether a privacy message still needs accepting, obtains the answer and stores its time.
 * checkGdprAcceptance drives the step: it compares the stored time with the clock, prompts when
 * the period has run out, and records only after promptForAcceptance returned true. Store, clock,
 * streams and exit all come from the ConsentEnvironment, which has to be filled in before the
 * call.
 */
#include "cli/run/PrivacyConsent.h"

#include <iostream>
#include <limits>

#include <boost/algorithm/string/predicate.hpp>

#include "cli/options/Options.h"
#include "cli/run/AppEventHandler.h"
#include "cli/settings/SettingsStorage.h"
#include "cli/system/SystemInfo.h"
#include "cli/text/TerminalText.h"
#include "platform/Process.h"

namespace Quarn::CLI {

const char* const kGdprTimeStampKey = "Settings.GDPRTimeStamp";
const char* const kAcceptGdprOptionText = "--accept-gdpr";

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int kRuleWidth = 78;

const char* const kQuestion = "Do you accept the message above? Type YES to accept: ";
const char* const kAcknowledgement = "Your acceptance has been recorded. The test continues.";
const char* const kRefusal = "The message above was not accepted. The program ends.";
const char* const kHint =
    "Accepting the message above needs an interactive run, or the option on the next line:";

// Tests the bound before adding, since signed overflow is undefined in C++: the largest value less
// 10, plus 86,400, gives the largest value.
int64_t saturatingAdd(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b)
    return std::numeric_limits<int64_t>::max();
  if (b < 0 && a < std::numeric_limits<int64_t>::min() - b)
    return std::numeric_limits<int64_t>::min();
  return a + b;
}

int64_t nowSeconds(ISystemClock& clock) { return static_cast<int64_t>(clock.now() / 1000000); }

// The whole line has to match: "YES" passes, but "yes " with a trailing space does not, and
// promptForAcceptance takes it as a refusal.
bool isYes(const std::string& answer) {
  return boost::algorithm::iequals(answer, "yes") || boost::algorithm::iequals(answer, "y");
}

void writeFrame(std::ostream& err, const std::string& message) {
  const std::string rule(kRuleWidth, '=');
  err << rule << "\n\n" << terminalSafe(message, true) << "\n\n" << rule << "\n\n";
  err.flush();
}

}  // namespace

ConsentEnvironment systemConsentEnvironment(std::shared_ptr<ISystemClock> clock) {
  ConsentEnvironment environment;
  environment.store = getSettingsStorage();
  // checkGdprAcceptance dereferences the store, so it must not stay null.
  if (!environment.store) environment.store = std::make_shared<SettingsStorage>();
  environment.clock = std::move(clock);
  environment.in = &std::cin;
  environment.out = &std::cout;
  environment.err = &std::cerr;
  environment.stdoutIsTerminal = &isStdoutTerminal;
  environment.exit = [](int status) { exitProcess(status); };
  return environment;
}

bool isGdprAcceptanceNeeded(SettingsStorage& store, int days, ISystemClock& clock) {
  if (days <= 0) return true;
  // With nothing stored the time is 0, so 30 days give 2,592,000, long past on a present-day
  // clock, and acceptance is needed.
  const int64_t accepted = store.getInt64(kGdprTimeStampKey, 0);
  // days is an int, so the product always fits in 64 bits.
  const int64_t validUntil = saturatingAdd(accepted, static_cast<int64_t>(days) * kSecondsPerDay);
  // The last second still counts: accepted at 1,000,000 with 1 day, 1,086,400 passes and 1,086,401
  // asks again.
  return nowSeconds(clock) > validUntil;
}

void recordGdprAcceptance(SettingsStorage& store, ISystemClock& clock) {
  store.putInt64(kGdprTimeStampKey, nowSeconds(clock));
}

bool promptForAcceptance(const Tachymark::AppEventHandler& handler, const std::string& message,
                         const std::string& optionText, bool alreadyAccepted,
                         const ConsentEnvironment& environment) {
  std::ostream& err = *environment.err;
  writeFrame(err, message);
  if (alreadyAccepted) {
    err << kAcknowledgement << "\n\n";
    err.flush();
    return true;
  }
  // The question goes to standard output, so that is the stream tested; the message and the hint
  // go to standard error and stay visible when standard output is redirected.
  if (!environment.stdoutIsTerminal()) {
    const std::string program =
        handler.getOptions() ? handler.getOptions()->getProgramName() : std::string("tachymark");
    err << kHint << "\n\n    " << program << " " << optionText << "\n";
    err.flush();
    environment.exit(kExitConsentMissing);
    return false;
  }

  std::string answer;
  bool answered = false;
  while (!answered) {
    *environment.out << kQuestion;
    environment.out->flush();
    // A last line without a newline still counts as an answer; the read fails once nothing is
    // left, and the loop then ends unanswered.
    if (!std::getline(*environment.in, answer)) break;
    answered = !answer.empty();
  }
  if (answered && isYes(answer)) {
    err << kAcknowledgement << "\n\n";
    err.flush();
    return true;
  }
  if (!answered) *environment.out << "\n";  // the end of input left the question open
  environment.out->flush();
  err << kRefusal << "\n";
  err.flush();
  environment.exit(kExitConsentMissing);
  // Matters when a replaced exit returns: false keeps checkGdprAcceptance from recording a refusal
  // as an acceptance.
  return false;
}

void checkGdprAcceptance(const Tachymark::AppEventHandler& handler, const std::string& message,
                         int days, const ConsentEnvironment& environment) {
  SettingsStorage& store = *environment.store;
  // While an earlier acceptance holds, the message is not shown and the accept option does not
  // renew the stored time.
  if (!isGdprAcceptanceNeeded(store, days, *environment.clock)) return;
  const bool accepted = handler.getOptions() && handler.getOptions()->getAcceptGdpr();
  if (promptForAcceptance(handler, message, kAcceptGdprOptionText, accepted, environment)) {
    // The clock is read again here, so the days count from the answer, not from the check.
    recordGdprAcceptance(store, *environment.clock);
  }
}

}  // namespace Quarn::CLI
