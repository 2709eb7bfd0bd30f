// TestCa is a certificate authority made at run time for TLS tests: a CA
// certificate and a server certificate signed by it for "api.telegram.org",
// "localhost" and 127.0.0.1, written as PEM files into a fresh temporary
// directory that destruction removes. Point SSL_CERT_FILE at ca_file(), or
// SSL_CERT_DIR at ca_dir(), to make a client trust the server.
//
// Immutable after creation; safe to read from any thread.

#ifndef TARNWICK_TESTS_FAKES_TEST_CA_H_
#define TARNWICK_TESTS_FAKES_TEST_CA_H_

#include <memory>
#include <string>

#include "error/error.h"
#include "tests/fakes/http_server.h"

namespace tarnwick::fakes {

class TestCa {
 public:
  // Generates the keys and certificates and writes them out.
  static Result<std::unique_ptr<TestCa>> Create();

  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;
  ~TestCa();

  const std::string& ca_file() const { return ca_file_; }
  // A directory holding the CA under its subject-hash name.
  const std::string& ca_dir() const { return ca_dir_; }
  const std::string& cert_file() const { return cert_file_; }
  const std::string& key_file() const { return key_file_; }

  // The server's files in the form HttpServer::Start takes.
  HttpServer::Tls server_tls() const { return {cert_file_, key_file_}; }

 private:
  explicit TestCa(std::string dir);

  const std::string dir_;
  const std::string ca_file_;
  const std::string ca_dir_;
  const std::string cert_file_;
  const std::string key_file_;
};

}  // namespace tarnwick::fakes

#endif  // TARNWICK_TESTS_FAKES_TEST_CA_H_
