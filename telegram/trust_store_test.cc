// SSL_CERT_FILE and SSL_CERT_DIR replace the whole trust store that libcurl
// was built with. The test runs in a mount namespace of its own, in which
// the built-in store (a bundle and a directory on Debian) is replaced by a
// stand-in: one test CA only in the built-in bundle, another only in the
// built-in directory. A server signed by either is trusted with no
// configuration, and must not be once either variable names a store.
//
// The namespace ends with the process; nothing outside it changes. Where
// the kernel refuses a mount namespace the tests are skipped.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "telegram/api_client.h"
#include "tests/fakes/http_server.h"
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

}  // namespace
}  // namespace tarnwick::telegram
