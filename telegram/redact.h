// RedactToken takes the bot token out of error texts and log lines: the
// request URL holds the token (percent-encoded, see bot_url.h), and a cause
// (a transport message, a description that a server or a proxy echoes) may
// quote it in that form, as configured, or with other bytes percent-encoded
// ("%3A" for ":", in either case of hex). Every error that leaves the client
// passes through here.
//
// Pure functions; safe from any thread.

#ifndef TARNWICK_TELEGRAM_REDACT_H_
#define TARNWICK_TELEGRAM_REDACT_H_

#include <string>
#include <string_view>

#include "error/error.h"
#include "text/redact.h"

namespace tarnwick::telegram {

// `text` with every spelling of `token` (each byte raw or "%XX", see
// text::Redactor) replaced by "<token>", or removed when "<token>" could
// help spell it; the result holds no spelling of it. An empty token
// changes nothing.
std::string RedactToken(std::string text, std::string_view token);

// `error` with the texts of it and of all its causes redacted.
Error RedactToken(const Error& error, std::string_view token);

// `error` with the texts of it and of all its causes rid of `secrets`.
Error Redact(const Error& error, const text::Redactor& secrets);

}  // namespace tarnwick::telegram

#endif  // TARNWICK_TELEGRAM_REDACT_H_
