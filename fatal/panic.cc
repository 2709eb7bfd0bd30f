#include "fatal/panic.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "logging/logger.h"

namespace tarnwick {

[[noreturn]] void Panic(const Error& error) {
  // The secrets that the log hides stay out of this report too.
  std::string report =
      "panic: " + logging::StandardError().Secrets()->Redact(error.text()) +
      "\n\n";
  report += "tarnwick stopped before serving (exit status 2)\n";
  std::string_view rest = report;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  std::_Exit(2);
}

}  // namespace tarnwick
