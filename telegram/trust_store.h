// TrustStore is the set of certificates that the Bot API clients trust,
// loaded once into an OpenSSL X509_STORE that every connection of every
// client holding it verifies against, so that no connection reads the CA
// bundle again. It holds what libcurl would load for the same settings: the
// named CA bundle and CA directory, or libcurl's built-in pair when neither
// is named, with the verification flags that libcurl sets on a store of its
// own (trusted certificates first; one in the store is an anchor even when
// it is not self-signed).
//
// Immutable once loaded, and safe to share between threads: connections
// only read it (the certificates' cached fields, which a verification would
// fill on first use, are filled at loading), and OpenSSL locks the store
// for the certificates that a lookup in the CA directory adds.

#ifndef TARNWICK_TELEGRAM_TRUST_STORE_H_
#define TARNWICK_TELEGRAM_TRUST_STORE_H_

#include <curl/curl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace tarnwick::telegram {

class TrustStore {
 public:
  // The store of `ca_file` and `ca_dir` (either may be empty), or of
  // libcurl's built-in bundle and directory when both are empty. Null when
  // libcurl would not load that store: then the clients leave the loading to
  // libcurl, which fails each connection as it always did.
  static std::shared_ptr<const TrustStore> Load(const std::string& ca_file,
                                                const std::string& ca_dir);

  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;
  ~TrustStore();

  // Has `easy` verify the Bot API server and an HTTPS proxy against this
  // store, with libcurl loading no store of its own; peer verification stays
  // as set. False, with `easy` unchanged, when libcurl's TLS library cannot
  // take the store. This store must outlive `easy`.
  bool Use(CURL* easy) const;

 private:
  explicit TrustStore(X509_STORE* store) : store_(store) {}

  // libcurl's callback on each new TLS context, before its handshake.
  static CURLcode OnSslContext(CURL*, void* ssl_ctx, void* self);

  X509_STORE* const store_;
};

}  // namespace tarnwick::telegram

#endif  // TARNWICK_TELEGRAM_TRUST_STORE_H_
