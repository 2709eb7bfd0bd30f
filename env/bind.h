// Bind fills string fields of a record from environment variables, each
// field declared with its variable's name and whether it must be present.
//
// Reads the process environment; not safe while another thread changes it.

#ifndef TARNWICK_ENV_BIND_H_
#define TARNWICK_ENV_BIND_H_

#include <initializer_list>
#include <string>
#include <string_view>

#include "error/error.h"

namespace tarnwick::env {

// One field and the variable that sets it.
struct Binding {
  const char* name;
  bool required;
  std::string* field;
};

// Sets each field to its variable's value, leaving it empty when the
// variable is empty. Every required variable that is absent is reported as
// "required environment variable %q is not set"; the reports are joined by
// ". " in the order of `bindings`.
Result<void> Bind(std::initializer_list<Binding> bindings);

}  // namespace tarnwick::env

#endif  // TARNWICK_ENV_BIND_H_
