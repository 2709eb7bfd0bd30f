#include "logging/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "text/quote.h"

namespace tarnwick::logging {

std::string Timestamp(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return buf;
}

std::string FormatStructured(std::string_view level, std::string_view message,
                             std::initializer_list<Attr> attrs) {
  std::string line(level);
  line += ' ';
  line += message;
  for (const Attr& attr : attrs) {
    line += ' ';
    line += attr.key;
    line += '=';
    if (text::IsBareValue(attr.value)) {
      line += attr.value;
    } else {
      line += text::Quote(attr.value);
    }
  }
  return line;
}

void Logger::Info(std::string_view message, std::initializer_list<Attr> attrs) {
  Write(FormatStructured("INFO", message, attrs));
}

void Logger::Error(std::string_view message,
                   std::initializer_list<Attr> attrs) {
  Write(FormatStructured("ERROR", message, attrs));
}

void Logger::Plain(std::string_view line) { Write(std::string(line)); }

void Logger::Write(std::string line) {
  line.insert(0, Timestamp(std::time(nullptr)));
  line += '\n';
  std::lock_guard lock(mu_);
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // A log that cannot be written has nowhere to report to.
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

Logger& StandardError() {
  static Logger* const logger = new Logger(STDERR_FILENO);
  return *logger;
}

}  // namespace tarnwick::logging
