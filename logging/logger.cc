/*
 * Builds each log line in memory and hands it whole to a file descriptor. Info and Error go
 * through FormatStructured, Plain through ShowText, and they meet in Write, which adds the time
 * stamp and the line end. One lock guards the pointer to the current secrets and another the
 * output, so a slow write does not hold up AddSecret.
 */
#include "logging/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "logging/show_text.h"

namespace tarnwick::logging {

std::string Timestamp(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  // tm_year counts from 1900 and tm_mon from 0, so December 2025 arrives as 125 and 11.
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return buf;
}

std::string FormatStructured(std::string_view level, std::string_view message,
                             std::initializer_list<Attr> attrs,
                             const text::Redactor& secrets) {
  std::string line(level);
  line += ' ';
  line += message;
  for (const Attr& attr : attrs) {
    line += ' ';
    line += attr.key;
    line += '=';
    line += ShowText(attr.value, secrets, Shape::kValue);
  }
  return line;
}

void Logger::AddSecret(std::string_view secret, std::string_view marker) {
  std::lock_guard lock(secrets_mu_);
  // Copied rather than changed in place, as a thread still formatting a line may hold the old set
  // through Secrets.
  auto more = std::make_shared<text::Redactor>(*secrets_);
  more->Add(secret, marker);
  secrets_ = std::move(more);
}

std::shared_ptr<const text::Redactor> Logger::Secrets() const {
  std::lock_guard lock(secrets_mu_);
  return secrets_;
}

void Logger::Info(std::string_view message, std::initializer_list<Attr> attrs) {
  Write(FormatStructured("INFO", message, attrs, *Secrets()));
}

void Logger::Error(std::string_view message,
                   std::initializer_list<Attr> attrs) {
  Write(FormatStructured("ERROR", message, attrs, *Secrets()));
}

void Logger::Plain(std::string_view prefix, std::string_view text,
                   std::string_view token) {
  std::shared_ptr<const text::Redactor> secrets = Secrets();
  if (!token.empty()) {
    auto more = std::make_shared<text::Redactor>(*secrets);
    more->Add(token, "<token>");
    secrets = std::move(more);
  }
  Write(std::string(prefix) + ShowText(text, *secrets, Shape::kPlain));
}

void Logger::Write(std::string line) {
  line.insert(0, Timestamp(std::time(nullptr)));
  line += '\n';
  std::lock_guard lock(mu_);
  std::string_view rest = line;
  // A write may take only part of the line, so the loop sends the rest under the same lock.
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
  // Never deleted, so destructors of static objects can still log.
  static Logger* const logger = new Logger(STDERR_FILENO);
  return *logger;
}

}  // namespace tarnwick::logging
