#include "env/bind.h"

#include <cstdlib>

#include "text/quote.h"

namespace tarnwick::env {

Result<void> Bind(std::initializer_list<Binding> bindings) {
  std::string errors;
  for (const Binding& b : bindings) {
    const char* value = std::getenv(b.name);
    if (value == nullptr) {
      if (!b.required) continue;
      if (!errors.empty()) errors += ". ";
      errors += "required environment variable " + text::Quote(b.name) +
                " is not set";
      continue;
    }
    *b.field = value;
  }
  if (!errors.empty()) return Fail(std::move(errors));
  return {};
}

}  // namespace tarnwick::env
