// Ending the process while engine threads may still run.
#pragma once

#include <memory>
#include <string>

#include "platform/ExitStatus.h"

namespace Quarn {

class ILock;

// The lock that guards the program's writes to standard output and error; the
// exit helper holds it while it flushes, so no half line is lost.
void setOutputLock(std::shared_ptr<ILock> lock);
std::shared_ptr<ILock> getOutputLock();

// Flushes standard output and error under the output lock, then ends the
// process with `status` (one of ExitStatus) without running static destructors, which other
// threads may still be using.
[[noreturn]] void exitProcess(int status);

// Makes standard output ready for the program's results; main calls it before
// anything opens a file. A closed descriptor 1 is taken by /dev/null, opened for
// reading, so that no file or socket opened later lands there and every write
// still fails as on a closed one. std::cout then writes line by line straight to
// descriptor 1 and keeps the first error a write met, and SIGPIPE is ignored:
// a reader that went away fails the write (EPIPE) instead of ending the process
// without a word.
void prepareStandardOutput();

// Flushes std::cout and closes descriptor 1. Returns why not all of the output
// reached it (the first failed write's or the close's error, as text such as
// "No space left on device"), or empty when all of it did.
std::string closeStandardOutput();

// Logs "<context> - <message> (<name>)" as an error through the engine logger,
// then ends the process with status 2.
[[noreturn]] void fatalError(const char* name, const char* message, const char* context);

// The terminate handler: ends the process silently through abort.
[[noreturn]] void silentTerminate();

}  // namespace Quarn
