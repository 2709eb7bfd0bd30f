// SSL_CERT_FILE and SSL_CERT_DIR replace the whole trust store that libcurl
// was built with. The test runs in a mount namespace of its own, in which
// the built-in store (a bundle and a directory on Debian) is replaced by a
// stand-in: one test CA only in the built-in bundle, another only in the
// built-in directory. A server signed by either is trusted with no
// configuration, and must not be once either variable names a store.
//
// The namespace ends with the process; nothing outside it changes. Where
// the kernel refuses a mount namespace the tests are skipped.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "telegram/api_client.h"
#include "tests/fakes/connect_proxy.h"
#include "tests/fakes/http_server.h"
#include "tests/fakes/listener.h"
#include "tests/fakes/test_ca.h"

namespace tarnwick::telegram {
namespace {

namespace fs = std::filesystem;
using fakes::HttpRequest;
using fakes::HttpResponse;
using fakes::HttpServer;
using fakes::TestCa;

constexpr char kToken[] = "123456:ABC-def_GHI";

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The built-in store replaced by a stand-in, for the life of the process.
class StandInSystemStore : public ::testing::Environment {
 public:
  void SetUp() override { skip_ = Install(); }
  void TearDown() override {
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
    bundle_ca_.reset();
    dir_ca_.reset();
  }

  // Why the stand-in could not be installed; empty once it is.
  static const std::string& skip() { return skip_; }
  // The CA only in the built-in bundle, and the one only in the directory.
  static const TestCa& bundle_ca() { return *bundle_ca_; }
  static const TestCa& dir_ca() { return *dir_ca_; }

 private:
  static std::string Install() {
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return "cannot initialise libcurl";
    char* cainfo = nullptr;
    char* capath = nullptr;
    curl_easy_getinfo(easy, CURLINFO_CAINFO, &cainfo);
    curl_easy_getinfo(easy, CURLINFO_CAPATH, &capath);
    const std::string bundle = cainfo != nullptr ? cainfo : "";
    const std::string directory = capath != nullptr ? capath : "";
    curl_easy_cleanup(easy);
    if (bundle.empty() || directory.empty()) {
      return "libcurl has no built-in CA bundle and directory to replace";
    }

    Result<std::unique_ptr<TestCa>> a = TestCa::Create();
    Result<std::unique_ptr<TestCa>> b = TestCa::Create();
    if (!a || !b) return "cannot make the test CAs";
    bundle_ca_ = std::move(*a);
    dir_ca_ = std::move(*b);

    // The stand-in directory: the directory CA under its hash name, and,
    // when the bundle lives in the directory (as on Debian), the bundle.
    std::string tmpl = (fs::temp_directory_path() / "tarnwick-store-XXXXXX");
    if (::mkdtemp(tmpl.data()) == nullptr) return "mkdtemp";
    dir_ = tmpl;
    std::error_code ec;
    fs::create_directory(dir_ + "/dir", ec);
    for (const fs::directory_entry& entry :
         fs::directory_iterator(dir_ca_->ca_dir(), ec)) {
      fs::copy_file(entry.path(),
                    dir_ + "/dir/" + entry.path().filename().string(), ec);
    }
    const std::string bundle_text = ReadText(bundle_ca_->ca_file());
    const fs::path relative = fs::path(bundle).lexically_relative(directory);
    const bool bundle_inside = !relative.empty() && *relative.begin() != ".." &&
                               !relative.has_parent_path();
    const std::string bundle_stand_in =
        bundle_inside ? dir_ + "/dir/" + relative.string() : dir_ + "/bundle";
    if (ec || !WriteText(bundle_stand_in, bundle_text)) {
      return "cannot write the stand-in store";
    }

    if (::geteuid() == 0) {
      if (::unshare(CLONE_NEWNS) != 0) return "no mount namespace (unshare)";
    } else {
      const uid_t uid = ::geteuid();
      const gid_t gid = ::getegid();
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        return "no user and mount namespace (unshare)";
      }
      if (!WriteText("/proc/self/setgroups", "deny") ||
          !WriteText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
          !WriteText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        return "cannot map the user into its namespace";
      }
    }
    // Private first, so that no mount below reaches the parent namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return "cannot make the mounts private";
    }
    if (::mount((dir_ + "/dir").c_str(), directory.c_str(), nullptr, MS_BIND,
                nullptr) != 0) {
      return "cannot mount over " + directory;
    }
    if (!bundle_inside && ::mount(bundle_stand_in.c_str(), bundle.c_str(),
                                  nullptr, MS_BIND, nullptr) != 0) {
      return "cannot mount over " + bundle;
    }
    return "";
  }

  static inline std::string skip_;
  static inline std::string dir_;
  static inline std::unique_ptr<TestCa> bundle_ca_;
  static inline std::unique_ptr<TestCa> dir_ca_;
};

::testing::Environment* const kStore =
    ::testing::AddGlobalTestEnvironment(new StandInSystemStore);

HttpResponse Me(const HttpRequest&) {
  HttpResponse response;
  response.body = R"({"ok":true,"result":{"id":1,"is_bot":true}})";
  return response;
}

std::unique_ptr<HttpServer> StartServer(const TestCa& ca) {
  Result<std::unique_ptr<HttpServer>> server =
      HttpServer::Start(Me, ca.server_tls());
  EXPECT_TRUE(server) << server.error().text();
  return server ? std::move(*server) : nullptr;
}

// An HTTPS proxy as a client sees one: TLS with a certificate of `ca` in
// front of a plain CONNECT proxy, whose bytes it relays both ways.
class TlsProxy {
 public:
  static std::unique_ptr<TlsProxy> Start(const TestCa& ca, int proxy_port) {
    std::unique_ptr<TlsProxy> proxy(new TlsProxy(proxy_port));
    proxy->ctx_ = SSL_CTX_new(TLS_server_method());
    if (proxy->ctx_ == nullptr ||
        SSL_CTX_use_certificate_chain_file(proxy->ctx_,
                                           ca.cert_file().c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(proxy->ctx_, ca.key_file().c_str(),
                                    SSL_FILETYPE_PEM) != 1) {
      return nullptr;
    }
    Result<std::unique_ptr<fakes::Listener>> listener = fakes::Listener::Start(
        [p = proxy.get()](fakes::Listener& l, int fd) { p->Relay(l, fd); });
    if (!listener) return nullptr;
    proxy->listener_ = std::move(*listener);
    return proxy;
  }
  ~TlsProxy() {
    listener_.reset();
    SSL_CTX_free(ctx_);
  }

  // The value for HTTPS_PROXY.
  std::string url() const {
    return "https://127.0.0.1:" + std::to_string(listener_->port());
  }

 private:
  explicit TlsProxy(int proxy_port) : proxy_port_(proxy_port) {}

  void Relay(fakes::Listener& listener, int fd) {
    fakes::BlockSigpipe();
    SSL* ssl = SSL_new(ctx_);
    if (ssl == nullptr) return;
    SSL_set_fd(ssl, fd);
    const int up = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(proxy_port_));
    if (SSL_accept(ssl) == 1 && up >= 0 &&
        ::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      listener.Track(up);
      Pump(ssl, fd, up, listener.wake_fd());
      listener.Forget(up);
    }
    if (up >= 0) ::close(up);
    SSL_free(ssl);
  }

  static void Pump(SSL* ssl, int fd, int up, int wake) {
    char buf[16384];
    for (;;) {
      bool from_client = SSL_pending(ssl) > 0;
      if (!from_client) {
        pollfd fds[3] = {{fd, POLLIN, 0}, {up, POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0 || fds[2].revents != 0) return;
        if (fds[1].revents != 0) {
          const ssize_t n = ::read(up, buf, sizeof buf);
          if (n <= 0 || SSL_write(ssl, buf, static_cast<int>(n)) <= 0) return;
        }
        from_client = fds[0].revents != 0;
      }
      if (from_client) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) return;
        for (int at = 0; at < n;) {
          const ssize_t w = ::write(up, buf + at, static_cast<size_t>(n - at));
          if (w <= 0) return;
          at += static_cast<int>(w);
        }
      }
    }
  }

  const int proxy_port_;
  SSL_CTX* ctx_ = nullptr;
  std::unique_ptr<fakes::Listener> listener_;
};

void SetOrUnset(const char* name, const std::string& value) {
  if (value.empty()) {
    ::unsetenv(name);
  } else {
    ::setenv(name, value.c_str(), 1);
  }
}

TEST(TrustStoreTest, NamedStoreReplacesTheBuiltInOne) {
  if (!StandInSystemStore::skip().empty()) {
    GTEST_SKIP() << StandInSystemStore::skip();
  }
  Result<std::unique_ptr<TestCa>> file_ca = TestCa::Create();
  Result<std::unique_ptr<TestCa>> dir_ca = TestCa::Create();
  ASSERT_TRUE(file_ca && dir_ca);
  struct Server {
    const char* name;
    std::unique_ptr<HttpServer> server;
  };
  const Server servers[] = {
      {"built-in bundle", StartServer(StandInSystemStore::bundle_ca())},
      {"built-in directory", StartServer(StandInSystemStore::dir_ca())},
      {"named bundle", StartServer(**file_ca)},
      {"named directory", StartServer(**dir_ca)},
  };
  struct Case {
    const char* name;
    std::string ssl_cert_file;
    std::string ssl_cert_dir;
    bool trusted[4];  // In the order of `servers`.
  };
  const Case cases[] = {
      {"neither", "", "", {true, true, false, false}},
      {"SSL_CERT_FILE", (*file_ca)->ca_file(), "", {false, false, true, false}},
      {"SSL_CERT_DIR", "", (*dir_ca)->ca_dir(), {false, false, false, true}},
      {"both",
       (*file_ca)->ca_file(),
       (*dir_ca)->ca_dir(),
       {false, false, true, true}},
  };
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("https_proxy");
  for (const Case& c : cases) {
    SetOrUnset("SSL_CERT_FILE", c.ssl_cert_file);
    SetOrUnset("SSL_CERT_DIR", c.ssl_cert_dir);
    for (size_t i = 0; i < std::size(servers); ++i) {
      ASSERT_NE(servers[i].server, nullptr);
      ApiClient client(
          ClientConfig::FromProcess(servers[i].server->url(), kToken));
      Result<nlohmann::json> me =
          client.Call("getMe", {}, std::chrono::seconds(10), {});
      const std::string what = std::string(c.name) + ", " + servers[i].name;
      if (c.trusted[i]) {
        EXPECT_TRUE(me) << what << ": " << me.error().text();
      } else if (me) {
        ADD_FAILURE() << what << ": trusted";
      } else {
        EXPECT_NE(me.error().text().find("certificate"), std::string::npos)
            << what << ": " << me.error().text();
      }
    }
  }
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
}

// The same holds for an HTTPS proxy on the way to the Bot API: a proxy whose
// CA is only in the half of the built-in store not named is not trusted,
// and with both variables set, either one vouches for proxy or server.
TEST(TrustStoreTest, NamedStoreReplacesTheBuiltInOneForAProxy) {
  if (!StandInSystemStore::skip().empty()) {
    GTEST_SKIP() << StandInSystemStore::skip();
  }
  Result<std::unique_ptr<TestCa>> file_ca = TestCa::Create();
  Result<std::unique_ptr<TestCa>> dir_ca = TestCa::Create();
  ASSERT_TRUE(file_ca && dir_ca);
  const TestCa& a = **file_ca;
  const TestCa& b = **dir_ca;
  struct Case {
    const char* name;
    std::string ssl_cert_file;
    std::string ssl_cert_dir;
    const TestCa& proxy_ca;
    const TestCa& server_ca;
    bool trusted;
  };
  const Case cases[] = {
      {"SSL_CERT_FILE, proxy by the built-in directory", a.ca_file(), "",
       StandInSystemStore::dir_ca(), a, false},
      {"SSL_CERT_DIR, proxy by the built-in bundle", "", b.ca_dir(),
       StandInSystemStore::bundle_ca(), b, false},
      {"both, proxy by the directory", a.ca_file(), b.ca_dir(), b, a, true},
      {"both, proxy by the bundle", a.ca_file(), b.ca_dir(), a, b, true},
      {"neither, proxy by the built-in bundle", "", "",
       StandInSystemStore::bundle_ca(), StandInSystemStore::dir_ca(), true},
  };
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  for (const Case& c : cases) {
    std::unique_ptr<HttpServer> server = StartServer(c.server_ca);
    ASSERT_NE(server, nullptr);
    Result<std::unique_ptr<fakes::ConnectProxy>> tunnel =
        fakes::ConnectProxy::Start(server->port());
    ASSERT_TRUE(tunnel) << tunnel.error().text();
    std::unique_ptr<TlsProxy> proxy =
        TlsProxy::Start(c.proxy_ca, (*tunnel)->port());
    ASSERT_NE(proxy, nullptr);
    ::setenv("HTTPS_PROXY", proxy->url().c_str(), 1);
    SetOrUnset("SSL_CERT_FILE", c.ssl_cert_file);
    SetOrUnset("SSL_CERT_DIR", c.ssl_cert_dir);
    ApiClient client(
        ClientConfig::FromProcess("https://api.telegram.org", kToken));
    Result<nlohmann::json> me =
        client.Call("getMe", {}, std::chrono::seconds(10), {});
    if (c.trusted) {
      EXPECT_TRUE(me) << c.name << ": " << me.error().text();
      EXPECT_EQ((*tunnel)->authorities(),
                std::vector<std::string>{"api.telegram.org:443"})
          << c.name;
    } else if (me) {
      ADD_FAILURE() << c.name << ": trusted";
    } else {
      EXPECT_NE(me.error().text().find("certificate"), std::string::npos)
          << c.name << ": " << me.error().text();
      EXPECT_TRUE((*tunnel)->authorities().empty()) << c.name;
    }
  }
  for (const char* name : {"HTTPS_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    ::unsetenv(name);
  }
}

}  // namespace
}  // namespace tarnwick::telegram
