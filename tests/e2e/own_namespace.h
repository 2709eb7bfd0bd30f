// OwnNamespace moves the whole test process, before any test starts a
// server, into new namespaces (CLONE_NEWNET, CLONE_NEWNS...), so that every
// socket or mount of the test, and the bot it starts, live there and reach
// no other process; then it runs the file's own preparation. Where the
// machine refuses either, refusal() says why, and each test skips with it.
//
// Not thread-safe: set up by GoogleTest before the tests run.

#ifndef TARNWICK_TESTS_E2E_OWN_NAMESPACE_H_
#define TARNWICK_TESTS_E2E_OWN_NAMESPACE_H_

#include <gtest/gtest.h>
#include <sched.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

namespace tarnwick::e2e {

class OwnNamespace : public ::testing::Environment {
 public:
  // Namespaces `flags`, named `what` in a refusal; `prepare` returns why
  // the test cannot run in them, or empty.
  OwnNamespace(int flags, std::string what,
               std::function<std::string()> prepare)
      : flags_(flags), what_(std::move(what)), prepare_(std::move(prepare)) {}

  void SetUp() override {
    if (unshare(flags_) != 0) {
      Refusal() = "no " + what_ + ": " + std::strerror(errno);
    } else {
      Refusal() = prepare_();
    }
  }

  // Why the tests cannot run here, or empty.
  static const std::string& refusal() { return Refusal(); }

 private:
  static std::string& Refusal() {
    static std::string refusal;
    return refusal;
  }

  const int flags_;
  const std::string what_;
  const std::function<std::string()> prepare_;
};

}  // namespace tarnwick::e2e

#endif  // TARNWICK_TESTS_E2E_OWN_NAMESPACE_H_
