/*
 * Makes a throwaway certificate authority and a server certificate signed by it. Create makes the
 * directory, generates both keys, has MakeCert build the self-signed CA and then the server
 * certificate, and writes the PEM files. The CA has to come first, since its name, key identifier
 * and private key all go into the server certificate. The TestCa object owns the directory from
 * the moment it is constructed.
 */
#include "tests/fakes/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "tests/fakes/openssl_error.h"

namespace tarnwick::fakes {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context is where "hash" finds the subject's public key and "keyid" the issuer's key
  // identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext =
      X509V3_EXT_nconf_nid(nullptr, &ctx, nid, const_cast<char*>(value));
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so the extension is freed here whether or not it was added.
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `cn` with `key`, signed by `issuer_key` as `issuer`
// (itself when null), valid from an hour ago for a day.
Result<Cert> MakeCert(const char* cn, long serial, EVP_PKEY* key, X509* issuer,
                      EVP_PKEY* issuer_key, bool is_ca) {
  Cert cert(X509_new());
  if (!cert) return Fail(OpenSslError("X509_new"));
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1,
                             0);
  // A self-signed certificate is its own signer, so its subject name must be filled in before it
  // is copied as the issuer's.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // Derived from the public key, which must be set by now. Each later step runs only if the
  // earlier ones succeeded, so the first failure is the one reported.
  bool ok =
      AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (is_ca) {
    ok = ok &&
         AddExtension(cert.get(), signer, NID_basic_constraints,
                      "critical,CA:TRUE") &&
         AddExtension(cert.get(), signer, NID_key_usage,
                      "critical,keyCertSign,cRLSign");
  } else {
    // "keyid" copies the signer's subject key identifier, so the CA certificate must already carry
    // one.
    ok = ok &&
         AddExtension(cert.get(), signer, NID_authority_key_identifier,
                      "keyid") &&
         AddExtension(cert.get(), signer, NID_basic_constraints, "CA:FALSE") &&
         AddExtension(cert.get(), signer, NID_key_usage,
                      "critical,digitalSignature") &&
         AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         AddExtension(cert.get(), signer, NID_subject_alt_name,
                      "DNS:api.telegram.org,DNS:localhost,IP:127.0.0.1");
  }
  if (!ok) return Fail(OpenSslError("add extension"));
  // Signing comes last because the signature covers every field and extension above; a later
  // change would invalidate it.
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key,
                EVP_sha256()) == 0) {
    return Fail(OpenSslError("X509_sign"));
  }
  return cert;
}

// Writes the certificate if there is one, otherwise the key. The key is stored unencrypted, so
// loading it asks for no passphrase.
Result<void> WriteFile(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return Fail("open " + path);
  const bool ok = cert != nullptr
                      ? PEM_write_X509(f, cert) == 1
                      : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0,
                                             nullptr, nullptr) == 1;
  // fclose is called first, so the file is closed even after a failed write, and an error in
  // flushing buffered data is noticed too.
  if (std::fclose(f) != 0 || !ok) return Fail("write " + path);
  return {};
}

}  // namespace

Result<std::unique_ptr<TestCa>> TestCa::Create() {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / "tarnwick-ca-XXXXXX").string();
  // Replaces the X's in place, so tmpl then holds the real path.
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail("mkdtemp " + tmpl);
  // From here on every early return destroys ca and with it the directory.
  std::unique_ptr<TestCa> ca(new TestCa(tmpl));

  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) return Fail(OpenSslError("EVP_EC_gen"));
  // Each CA has a name of its own (its directory's), so that several can
  // share one trust store: OpenSSL finds an issuer by name first.
  const std::string ca_name =
      "tarnwick test CA " + std::filesystem::path(ca->dir_).filename().string();
  Result<Cert> ca_cert =
      MakeCert(ca_name.c_str(), 1, ca_key.get(), nullptr, nullptr, true);
  if (!ca_cert) return Fail(ca_cert.error());
  Result<Cert> server_cert = MakeCert("api.telegram.org", 2, server_key.get(),
                                      ca_cert->get(), ca_key.get(), false);
  if (!server_cert) return Fail(server_cert.error());

  std::error_code ec;
  std::filesystem::create_directory(ca->ca_dir_, ec);
  if (ec) return Fail("mkdir " + ca->ca_dir_);
  // The directory form names each CA by its subject hash.
  char hashed[16];
  // OpenSSL looks for eight hex digits, a dot and a counter: hash 0xab12cd gives "/00ab12cd.0".
  // The counter is 0 as the directory holds a single certificate.
  std::snprintf(hashed, sizeof hashed, "/%08lx.0",
                X509_subject_name_hash(ca_cert->get()));
  // The list is built before the loop starts, so all four writes are tried and the first failure
  // in this order is returned.
  for (Result<void> r :
       {WriteFile(ca->ca_file_, ca_cert->get(), nullptr),
        WriteFile(ca->ca_dir_ + hashed, ca_cert->get(), nullptr),
        WriteFile(ca->cert_file_, server_cert->get(), nullptr),
        WriteFile(ca->key_file_, nullptr, server_key.get())}) {
    if (!r) return Fail(r.error());
  }
  return ca;
}

// The paths are built from dir_, so it must stay declared before them: members are initialized in
// declaration order.
TestCa::TestCa(std::string dir)
    : dir_(std::move(dir)),
      ca_file_(dir_ + "/ca.pem"),
      ca_dir_(dir_ + "/certs"),
      cert_file_(dir_ + "/server.pem"),
      key_file_(dir_ + "/server-key.pem") {}

TestCa::~TestCa() {
  // The error_code overload reports failure without throwing, so a directory that cannot be
  // removed does not disturb the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace tarnwick::fakes
