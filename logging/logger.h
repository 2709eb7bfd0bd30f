// Logger writes the process log: one line per event, each beginning with the
// local date and time as "2006/01/02 15:04:05 ". Structured lines carry a
// level word, a message and key=value attributes; plain lines carry a prefix
// and a text. Every attribute value and every plain line's text is shown
// through ShowText (show_text.h), with the secrets registered with the
// logger redacted, so that no caller can forget it.
//
// Thread-safe: each line is formatted whole and written with one lock held,
// so lines from different threads never interleave; secrets may be added
// from any thread.

#ifndef TARNWICK_LOGGING_LOGGER_H_
#define TARNWICK_LOGGING_LOGGER_H_

#include <ctime>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "text/redact.h"

namespace tarnwick::logging {

// One attribute of a structured line.
struct Attr {
  std::string_view key;
  std::string_view value;
};

class Logger {
 public:
  // A logger that writes to the open file descriptor `fd`, which it does not
  // own.
  explicit Logger(int fd) : fd_(fd) {}

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // From now on, no line shows `secret` in any spelling; `marker` stands in
  // its place (see text::Redactor).
  void AddSecret(std::string_view secret, std::string_view marker);

  // The secrets added so far.
  std::shared_ptr<const text::Redactor> Secrets() const;

  // Writes "INFO message key=value...".
  void Info(std::string_view message, std::initializer_list<Attr> attrs = {});

  // Writes "ERROR message key=value...".
  void Error(std::string_view message, std::initializer_list<Attr> attrs = {});

  // Writes `prefix` unchanged and then `text` shown as the rest of a plain
  // line, with a bot token `token` (if not empty) redacted as "<token>" as
  // well as the added secrets.
  void Plain(std::string_view prefix, std::string_view text,
             std::string_view token = {});

 private:
  void Write(std::string line);

  const int fd_;
  std::mutex mu_;
  mutable std::mutex secrets_mu_;
  std::shared_ptr<const text::Redactor> secrets_ =
      std::make_shared<const text::Redactor>();
};

// The process-wide logger on standard error.
Logger& StandardError();

// The time stamp "YYYY/MM/DD hh:mm:ss " of `t` in local time.
std::string Timestamp(std::time_t t);

// "LEVEL message key=value..." without time stamp or line end; each value
// shown as ShowText shows a value (bare or quoted, cut, `secrets` redacted).
std::string FormatStructured(std::string_view level, std::string_view message,
                             std::initializer_list<Attr> attrs,
                             const text::Redactor& secrets = text::Redactor());

}  // namespace tarnwick::logging

#endif  // TARNWICK_LOGGING_LOGGER_H_
