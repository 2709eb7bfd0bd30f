#include "telegram/trust_store.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace tarnwick::telegram {
namespace {

// libcurl's built-in bundle and directory; empty where it has none.
void BuiltInLocations(std::string& file, std::string& dir) {
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = init == CURLE_OK ? curl_easy_init() : nullptr;
  if (easy == nullptr) return;
  char* cainfo = nullptr;
  char* capath = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &cainfo) == CURLE_OK &&
      cainfo != nullptr) {
    file = cainfo;
  }
  if (curl_easy_getinfo(easy, CURLINFO_CAPATH, &capath) == CURLE_OK &&
      capath != nullptr) {
    dir = capath;
  }
  curl_easy_cleanup(easy);
}

}  // namespace

std::shared_ptr<const TrustStore> TrustStore::Load(const std::string& ca_file,
                                                   const std::string& ca_dir) {
  std::string file = ca_file;
  std::string dir = ca_dir;
  if (file.empty() && dir.empty()) BuiltInLocations(file, dir);
  if (file.empty() && dir.empty()) return nullptr;
  X509_STORE* store = X509_STORE_new();
  // The same calls, with the same outcome, as libcurl's own loading: a
  // bundle that it would refuse is refused here.
  const bool loaded =
      store != nullptr &&
      (file.empty() || X509_STORE_load_file(store, file.c_str()) == 1) &&
      (dir.empty() || X509_STORE_load_path(store, dir.c_str()) == 1) &&
      X509_STORE_set_flags(
          store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN) == 1;
  // What a failed load queued would otherwise show in a later TLS error of
  // this thread.
  ERR_clear_error();
  if (!loaded) {
    X509_STORE_free(store);
    return nullptr;
  }
  // A verification fills some of each certificate's cached fields on first
  // use. Filled here, on one thread, they are only read by the connections
  // of every thread that share the store.
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (cert != nullptr) X509_check_purpose(cert, -1, 0);
  }
  return std::shared_ptr<const TrustStore>(new TrustStore(store));
}

TrustStore::~TrustStore() { X509_STORE_free(store_); }

bool TrustStore::Use(CURL* easy) const {
  if (curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, OnSslContext) !=
      CURLE_OK) {
    return false;
  }
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
  // With no bundle and no directory, libcurl fills the context's own store
  // with nothing; the peer is verified against this store instead.
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
  return true;
}

// The verify store, not the context's certificate store: libcurl sets up
// the latter after this callback (flags, and any bundle it was given) and
// would write into a store shared with other threads.
CURLcode TrustStore::OnSslContext(CURL*, void* ssl_ctx, void* self) {
  const auto* trust = static_cast<const TrustStore*>(self);
  if (SSL_CTX_set1_verify_cert_store(static_cast<SSL_CTX*>(ssl_ctx),
                                     trust->store_) != 1) {
    return CURLE_OUT_OF_MEMORY;
  }
  return CURLE_OK;
}

}  // namespace tarnwick::telegram
