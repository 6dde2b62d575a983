// A result that does not reach standard output is a failure of the run, not a
// success: a full device, a closed descriptor, a reader that went away.
#pragma once

namespace Quarn::Tachymark {

// Ends a run that has printed what it had to print: closes standard output and
// ends the process with `status`, unless not all of the output reached it; then
// it logs "Writing to standard output failed: <reason>" as an error (standard
// error) and ends with kExitOutputFailed.
[[noreturn]] void exitAfterOutput(int status);

}  // namespace Quarn::Tachymark
