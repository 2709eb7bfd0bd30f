// OpenSslError makes an error of a failed OpenSSL call: the caller's words
// and, when OpenSSL queued one, its own reason.
//
// Reads the calling thread's OpenSSL error queue.

#ifndef TARNWICK_TESTS_FAKES_OPENSSL_ERROR_H_
#define TARNWICK_TESTS_FAKES_OPENSSL_ERROR_H_

#include <openssl/err.h>

#include <string>

#include "error/error.h"

namespace tarnwick::fakes {

inline Error OpenSslError(std::string what) {
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    what += ": ";
    what += buf;
  }
  return Error(std::move(what));
}

}  // namespace tarnwick::fakes

#endif  // TARNWICK_TESTS_FAKES_OPENSSL_ERROR_H_
