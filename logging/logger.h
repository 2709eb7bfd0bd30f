// Logger writes the process log: one line per event, each beginning with the
// local date and time as "2006/01/02 15:04:05 ". Structured lines carry a
// level word, a message and key=value attributes; plain lines carry a text
// as it is.
//
// Thread-safe: each line is formatted whole and written with one lock held,
// so lines from different threads never interleave.

#ifndef TARNWICK_LOGGING_LOGGER_H_
#define TARNWICK_LOGGING_LOGGER_H_

#include <ctime>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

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

  // Writes "INFO message key=value...".
  void Info(std::string_view message, std::initializer_list<Attr> attrs = {});

  // Writes "ERROR message key=value...".
  void Error(std::string_view message, std::initializer_list<Attr> attrs = {});

  // Writes `line` after the time stamp, unchanged.
  void Plain(std::string_view line);

 private:
  void Write(std::string line);

  const int fd_;
  std::mutex mu_;
};

// The process-wide logger on standard error.
Logger& StandardError();

// The time stamp "YYYY/MM/DD hh:mm:ss " of `t` in local time.
std::string Timestamp(std::time_t t);

// "LEVEL message key=value..." without time stamp or line end; a value is
// quoted unless it can stand bare.
std::string FormatStructured(std::string_view level, std::string_view message,
                             std::initializer_list<Attr> attrs);

}  // namespace tarnwick::logging

#endif  // TARNWICK_LOGGING_LOGGER_H_
