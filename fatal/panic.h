// Panic is the fatal stop of a process that cannot start: it writes
// "panic: " and the error's text (the secrets of the process log redacted,
// see logging::Logger::AddSecret) to standard error, then a line that says
// what happened, and ends the process with exit status 2.
//
// Safe from any thread; it never returns.

#ifndef TARNWICK_FATAL_PANIC_H_
#define TARNWICK_FATAL_PANIC_H_

#include "error/error.h"

namespace tarnwick {

// Stops the process with status 2 after reporting `error`.
[[noreturn]] void Panic(const Error& error);

}  // namespace tarnwick

#endif  // TARNWICK_FATAL_PANIC_H_
