// Ending the process while engine threads may still run.
#pragma once

#include <memory>

namespace Quarn {

class ILock;

// The lock that guards the program's writes to standard output and error; the
// exit helper holds it while it flushes, so no half line is lost.
void setOutputLock(std::shared_ptr<ILock> lock);
std::shared_ptr<ILock> getOutputLock();

// Flushes standard output and error under the output lock, then ends the
// process with `status` without running static destructors, which other
// threads may still be using.
[[noreturn]] void exitProcess(int status);

// Logs "<context> - <message> (<name>)" as an error through the engine logger,
// then ends the process with status 2.
[[noreturn]] void fatalError(const char* name, const char* message, const char* context);

// The terminate handler: ends the process silently through abort.
[[noreturn]] void silentTerminate();

}  // namespace Quarn
