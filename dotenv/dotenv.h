// The .env reader: parses a file of KEY=value assignments and applies them
// to the process environment without overriding variables already present.
//
// Parse is a pure function, safe from any thread. Load changes the process
// environment and must run before other threads start.

#ifndef TARNWICK_DOTENV_DOTENV_H_
#define TARNWICK_DOTENV_DOTENV_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.h"

namespace tarnwick::dotenv {

// Assignments in the order their keys first appear; a key assigned again
// holds its last value.
using Assignments = std::vector<std::pair<std::string, std::string>>;

// Parses the text of a .env file. Fails with "unexpected character %q in
// variable name near %q", "unterminated quoted value %s" or "zero length
// string"; an error text quotes no more than the offending line, so values
// on other lines never reach it. Expansion is bounded: a value longer than
// 128 KiB fails with "value of %q is longer than 131072 bytes", and values
// longer than 1 MiB together with "values are longer than 1048576 bytes in
// all". A key without a separator at the end of the
// text yields an assignment with an empty key.
Result<Assignments> Parse(std::string_view src);

// Reads and parses the file at `path` and sets each assigned variable that
// the environment did not hold before, even with an empty value; an
// assignment the environment cannot hold (an empty key, "=" in the key, a NUL
// byte) is skipped.
// Nothing is set if reading or parsing fails. A read failure's text is the
// operation, `path` and the system's message: "open .env: no such file or
// directory"; a file over 1 MiB fails with "read <path>: file is larger
// than 1048576 bytes".
Result<void> Load(const std::string& path);

}  // namespace tarnwick::dotenv

#endif  // TARNWICK_DOTENV_DOTENV_H_
