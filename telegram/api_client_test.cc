/*
 * Runs ApiClient, Bot and TrustStore against a fake HTTP or TLS server in the same process and
 * checks both what the caller gets back and what the server saw. The helpers build the certificate
 * authority, the server and a ClientConfig that points at it; a test then makes calls and compares
 * the results with the server's record of requests and connections. The connection count is the
 * main evidence, as it tells reuse, a resend and a fresh handshake apart. Tests that hand a
 * handler references to local variables declare these before the server, so that they outlive it.
 */
#include "telegram/api_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "telegram/bot.h"
#include "tests/fakes/connect_proxy.h"
#include "tests/fakes/http_server.h"
#include "tests/fakes/test_ca.h"

namespace tarnwick::telegram {
namespace {

using fakes::HttpRequest;
using fakes::HttpResponse;
using fakes::HttpServer;
using std::chrono::milliseconds;

constexpr char kToken[] = "123456:ABC-def_GHI";
// Far longer than a local exchange needs, so that a call here ends by its answer, its error or its
// stop token and not by running out of time.
constexpr milliseconds kLimit{60000};

// Gives the same successful envelope whatever the method, so that sendMessage calls pass with it
// as well as getMe.
HttpResponse Me(const HttpRequest&) {
  HttpResponse response;
  response.body = R"({"ok":true,"result":{"id":1,"is_bot":true}})";
  return response;
}

// Records a failure and returns null when no CA can be made. The check is an EXPECT because an
// ASSERT returns without a value and so compiles only in void functions. The streamed error() is
// evaluated only when the check fails, never on a result that holds a CA.
std::unique_ptr<fakes::TestCa> MakeCa() {
  Result<std::unique_ptr<fakes::TestCa>> ca = fakes::TestCa::Create();
  EXPECT_TRUE(ca) << ca.error().text();
  return ca ? std::move(*ca) : nullptr;
}

// Without `tls` the server speaks plain HTTP. As with MakeCa, a failed start is recorded and gives
// null.
std::unique_ptr<HttpServer> StartServer(
    HttpServer::Handler handler,
    std::optional<HttpServer::Tls> tls = std::nullopt) {
  Result<std::unique_ptr<HttpServer>> server =
      HttpServer::Start(std::move(handler), std::move(tls));
  EXPECT_TRUE(server) << server.error().text();
  return server ? std::move(*server) : nullptr;
}

// Sets only the URL and the token and reads nothing from the environment, unlike
// ClientConfig::FromProcess. The CA paths stay empty and the trust store null, so a TLS test must
// add its own CA or fall back on the system's store.
ClientConfig Config(const HttpServer& server) {
  ClientConfig config;
  config.base_url = server.url();
  config.token = kToken;
  return config;
}

// Consecutive calls on one client share one connection, whatever their
// bodies; each keeps its own body shape.
void ExpectOneConnection(const HttpServer& server, ClientConfig config) {
  constexpr int kCalls = 100;
  ApiClient client(std::move(config));
  for (int i = 0; i < kCalls; ++i) {
    std::vector<Param> params;
    // Odd calls carry a form and even ones an empty body, 50 of each. The method changes with
    // them, so the client has to set a new URL and switch header lists on every call while keeping
    // the connection.
    if (i % 2 == 1) params.push_back({"chat_id", std::to_string(i)});
    Result<nlohmann::json> result =
        client.Call(i % 2 == 1 ? "sendMessage" : "getMe", params, kLimit, {});
    ASSERT_TRUE(result) << result.error().text();
  }
  EXPECT_EQ(server.connections(), 1);
  const std::vector<HttpRequest> requests = server.requests();
  // Ends the helper when the count is off, since the loop below indexes `requests` up to kCalls.
  ASSERT_EQ(requests.size(), static_cast<size_t>(kCalls));
  for (int i = 0; i < kCalls; ++i) {
    const std::optional<std::string> type = requests[i].Header("Content-Type");
    if (i % 2 == 1) {
      ASSERT_TRUE(type);
      EXPECT_TRUE(type->starts_with("multipart/form-data; boundary="));
      // A form value stands on a line of its own between the part's blank line and the next
      // boundary. Matching the line breaks too makes the search exact: for call 7 it finds a line
      // "7", and neither "17" nor "71" would do.
      EXPECT_NE(requests[i].body.find("\r\n" + std::to_string(i) + "\r\n"),
                std::string::npos);
    } else {
      EXPECT_FALSE(type) << i;
      EXPECT_EQ(requests[i].body, "") << i;
    }
    // libcurl can add "Expect: 100-continue" to a POST by itself and then hold the body back until
    // the server reacts, which would delay the call.
    EXPECT_FALSE(requests[i].Header("Expect")) << i;
  }
}

TEST(ApiClientTest, HundredCallsOneConnection) {
  auto server = StartServer(Me);
  ExpectOneConnection(*server, Config(*server));
}

TEST(ApiClientTest, HundredCallsOneTlsConnection) {
  auto ca = MakeCa();
  auto server = StartServer(Me, ca->server_tls());
  ClientConfig config = Config(*server);
  config.ca_file = ca->ca_file();
  ExpectOneConnection(*server, std::move(config));
}

// The server is trusted only through the configured CA file or directory.
TEST(ApiClientTest, CustomCa) {
  auto ca = MakeCa();
  auto server = StartServer(Me, ca->server_tls());

  // With no CA file or directory set, the system's store decides, and it does not hold the CA made
  // a moment ago. Only the start of the error is compared, as the rest comes from the TLS failure.
  ApiClient system_store(Config(*server));
  Result<nlohmann::json> result = system_store.Call("getMe", {}, kLimit, {});
  ASSERT_FALSE(result);
  EXPECT_TRUE(
      result.error().text().starts_with("error do request for method getMe, "))
      << result.error().text();

  ClientConfig with_dir = Config(*server);
  with_dir.ca_dir = ca->ca_dir();
  ApiClient dir_client(with_dir);
  result = dir_client.Call("getMe", {}, kLimit, {});
  EXPECT_TRUE(result) << result.error().text();
}

// When a reused connection closes after the request and before any answer,
// libcurl sends the request again on a fresh connection. A call that may not
// be sent twice fails instead; one that may is answered by the second send.
TEST(ApiClientTest, ResendAfterCloseOnlyWhenAllowed) {
  struct Case {
    Resend resend;
    bool second_call_ok;
    size_t requests_after_second_call;
    // The refused send has its fresh connection made before libcurl asks,
    // and closed with the failed transfer.
    int connections;
  };
  // With kNever, request 2 is lost with connection 1, connection 2 is opened but refused before
  // sending, and the third call opens connection 3: 2 requests after the second call, 3
  // connections in the end. With kAllowed, request 3 is the resend on connection 2, which the
  // third call then reuses: 3 requests, 2 connections.
  const Case cases[] = {
      {Resend::kNever, false, 2, 3},
      {Resend::kAllowed, true, 3, 2},
  };
  for (const Case& c : cases) {
    std::atomic<int> requests{0};
    auto server = StartServer([&](const HttpRequest& r) {
      HttpResponse response = Me(r);
      // fetch_add returns the count before this request, so only the second request is dropped. A
      // resend is the third and gets its answer.
      if (requests.fetch_add(1) == 1) {
        response.fault = HttpResponse::Fault::kClose;
      }
      return response;
    });
    ApiClient client(Config(*server));
    const std::vector<Param> params = {{"chat_id", "1"}, {"text", "hi"}};
    Result<nlohmann::json> first =
        client.Call("sendMessage", params, kLimit, {}, c.resend);
    // This call has to succeed to leave an open connection behind; the second call then meets the
    // close on a reused connection, the case in which libcurl resends.
    ASSERT_TRUE(first) << first.error().text();
    Result<nlohmann::json> second =
        client.Call("sendMessage", params, kLimit, {}, c.resend);
    EXPECT_EQ(server->requests().size(), c.requests_after_second_call);
    if (c.second_call_ok) {
      EXPECT_TRUE(second) << second.error().text();
    } else {
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().text(),
                "error do request for method sendMessage, connection closed "
                "before an answer; the request is not sent again, as the "
                "server may have received it");
    }
    // The client goes on with a fresh connection.
    Result<nlohmann::json> third =
        client.Call("sendMessage", params, kLimit, {}, c.resend);
    EXPECT_TRUE(third) << third.error().text();
    EXPECT_EQ(server->requests().size(), c.requests_after_second_call + 1);
    EXPECT_EQ(server->connections(), c.connections);
  }
}

TEST(ApiClientTest, StopEndsCallInProgress) {
  std::mutex mu;
  std::condition_variable cv;
  bool arrived = false;
  auto server = StartServer([&](const HttpRequest& r) {
    {
      std::lock_guard lock(mu);
      arrived = true;
    }
    cv.notify_all();
    std::condition_variable_any hold;
    std::unique_lock lock(mu);
    // The predicate is never true, so only the server's stop token ends this wait and no answer
    // can end the client's call first. Waiting releases `mu`, which the stopper thread needs in
    // order to see `arrived`.
    hold.wait(lock, r.server_stopping, [] { return false; });
    return HttpResponse{};
  });
  std::stop_source stop;
  std::thread stopper([&] {
    std::unique_lock lock(mu);
    // Stops the call only once its request has reached the server, so that it is truly in
    // progress. The flag also covers a notification sent before this wait begins.
    cv.wait(lock, [&] { return arrived; });
    stop.request_stop();
  });
  ApiClient client(Config(*server));
  Result<nlohmann::json> result =
      client.Call("getUpdates", {{"timeout", "59"}}, kLimit, stop.get_token());
  // Joined before the checks: a failing ASSERT returns at once, and destroying a thread that is
  // still joinable terminates the process.
  stopper.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "error do request for method getUpdates, request cancelled");
}

// The product's endpoint reached through HTTPS_PROXY with a CONNECT tunnel,
// the server trusted through SSL_CERT_FILE; loopback stays direct.
TEST(ProxyTest, ThroughConnectProxy) {
  auto ca = MakeCa();
  auto server = StartServer(Me, ca->server_tls());
  Result<std::unique_ptr<fakes::ConnectProxy>> proxy =
      fakes::ConnectProxy::Start(server->port());
  ASSERT_TRUE(proxy) << proxy.error().text();
  // The variables must be in place before Bot::New, which reads them through
  // ClientConfig::FromProcess. HTTP_PROXY names another port, so that a tunnel seen by the fake
  // proxy can only come from HTTPS_PROXY. The NO_PROXY forms are cleared because an inherited
  // value could bypass the proxy.
  setenv("HTTPS_PROXY", (*proxy)->url().c_str(), 1);
  setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  setenv("SSL_CERT_FILE", ca->ca_file().c_str(), 1);
  unsetenv("NO_PROXY");
  unsetenv("no_proxy");
  unsetenv("SSL_CERT_DIR");

  Options options;
  Result<std::unique_ptr<Bot>> bot = Bot::New(
      kToken, [](std::stop_token, Bot&, const Update&) {}, options);
  ASSERT_TRUE(bot) << bot.error().text();
  EXPECT_EQ((*proxy)->authorities(),
            std::vector<std::string>{"api.telegram.org:443"});
  // Bot::New makes one getMe call, on the poller's client; the sender's client connects only when
  // first used. Hence one tunnel and one request.
  ASSERT_EQ(server->requests().size(), 1u);
  EXPECT_EQ(server->requests()[0].target,
            std::string("/bot") + kToken + "/getMe");
  EXPECT_EQ(server->requests()[0].Header("Host"), "api.telegram.org");

  options.base_url = server->url();
  bot = Bot::New(
      kToken, [](std::stop_token, Bot&, const Update&) {}, options);
  ASSERT_TRUE(bot) << bot.error().text();
  // The second bot's getMe reaches the server, now at 2 requests, while the proxy still counts 1
  // tunnel: it went direct, though HTTPS_PROXY is still set and NO_PROXY is not.
  EXPECT_EQ((*proxy)->authorities().size(), 1u);
  EXPECT_EQ(server->requests().size(), 2u);

  for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "SSL_CERT_FILE"}) {
    unsetenv(name);
  }
}

// A scratch directory for store files, removed at the end of the test.
class StoreFiles {
 public:
  StoreFiles() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "tarnwick-ca-XXXXXX");
    // mkdtemp replaces the X's in the buffer itself, so `tmpl` holds the real path afterwards. On
    // failure dir_ stays empty, and the destructor removes nothing.
    if (::mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
  }
  ~StoreFiles() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  // Writes `text` to the file `name` and returns its path.
  std::string Write(const std::string& name, const std::string& text) const {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before its path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Only builds the path and creates nothing, which is how the tests name files and directories
  // that are missing.
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A store loaded once decides as libcurl's own loading of the same bundle
// and directory does, down to the error text, for stores that trust the
// server, stores that do not, and files that are no store at all.
TEST(TrustStoreTest, LoadedOnceDecidesAsLibcurlDoes) {
  auto ca = MakeCa();
  auto other = MakeCa();
  ASSERT_TRUE(ca && other);
  auto server = StartServer(Me, ca->server_tls());
  ASSERT_NE(server, nullptr);
  const StoreFiles files;
  const std::string ca_pem = ReadFile(ca->ca_file());
  const std::string other_pem = ReadFile(other->ca_file());
  struct Case {
    const char* name;
    std::string ca_file;
    std::string ca_dir;
    bool trusted;
  };
  const Case cases[] = {
      {"bundle of the CA", ca->ca_file(), "", true},
      {"directory of the CA", "", ca->ca_dir(), true},
      // Not self-signed, yet an anchor once it is in the store.
      {"bundle of the server's own certificate", ca->cert_file(), "", true},
      {"bundle of another CA", other->ca_file(), "", false},
      {"directory of another CA", "", other->ca_dir(), false},
      {"other bundle, the CA's directory", other->ca_file(), ca->ca_dir(),
       true},
      {"the CA's bundle, a missing directory", ca->ca_file(),
       files.Path("none"), true},
      {"both CAs in one bundle", files.Write("both.pem", other_pem + ca_pem),
       "", true},
      {"the CA, then junk", files.Write("junk-after.pem", ca_pem + "\x01\x02"),
       "", true},
      {"a missing bundle", files.Path("missing.pem"), "", false},
      {"an empty bundle", files.Write("empty.pem", ""), "", false},
      {"a bundle of text", files.Write("text.pem", "not a certificate\n"), "",
       false},
      {"a bundle cut short",
       files.Write("short.pem", ca_pem.substr(0, ca_pem.size() / 2)), "",
       false},
      {"a directory for a bundle", ca->ca_dir(), "", false},
      {"a missing directory", "", files.Path("none"), false},
  };
  for (const Case& c : cases) {
    ClientConfig per_connection = Config(*server);
    per_connection.ca_file = c.ca_file;
    per_connection.ca_dir = c.ca_dir;
    ClientConfig loaded_once = per_connection;
    // The paths stay set beside the store, so both clients have the same settings except for who
    // does the loading.
    loaded_once.trust_store = TrustStore::Load(c.ca_file, c.ca_dir);

    ApiClient libcurl_loads(per_connection);
    ApiClient shared(loaded_once);
    const Result<nlohmann::json> want =
        libcurl_loads.Call("getMe", {}, kLimit, {});
    const Result<nlohmann::json> got = shared.Call("getMe", {}, kLimit, {});
    // Checks libcurl's own verdict against the table first, so that two clients agreeing on a
    // wrong answer do not pass.
    EXPECT_EQ(want.has_value(), c.trusted)
        << c.name << ": " << (want ? "" : want.error().text());
    // Must hold before the texts are compared, as error() may be called only on a result without a
    // value.
    ASSERT_EQ(got.has_value(), want.has_value()) << c.name;
    if (!want) {
      EXPECT_EQ(got.error().text(), want.error().text()) << c.name;
    }
  }
}

// Two clients on two threads, each making a new connection per call,
// verify against one store loaded before; the bundle is not read again,
// so that removing it changes nothing for them.
TEST(TrustStoreTest, OneStoreServesClientsOnTwoThreads) {
  auto ca = MakeCa();
  ASSERT_NE(ca, nullptr);
  auto server = StartServer(Me, ca->server_tls());
  ASSERT_NE(server, nullptr);
  const StoreFiles files;
  const std::string bundle = files.Write("bundle.pem", ReadFile(ca->ca_file()));
  ClientConfig config = Config(*server);
  config.ca_file = bundle;
  config.trust_store = TrustStore::Load(bundle, "");
  // With a null store libcurl would load the bundle for each connection, and the test would no
  // longer be about sharing.
  ASSERT_NE(config.trust_store, nullptr);
  ASSERT_TRUE(std::filesystem::remove(bundle));

  constexpr int kConnections = 20;
  std::atomic<int> failures{0};
  const auto connect = [&] {
    for (int i = 0; i < kConnections; ++i) {
      // A new client in each round has no connection to reuse, so every call does a full handshake
      // against the shared store. The copies of `config` share one TrustStore through its
      // shared_ptr.
      ApiClient client(config);
      if (!client.Call("getMe", {}, kLimit, {})) ++failures;
    }
  };
  std::thread poller(connect);
  std::thread worker(connect);
  poller.join();
  worker.join();
  EXPECT_EQ(failures.load(), 0);
  // Two threads with 20 clients each make 40 connections, which shows that each call was verified
  // on a connection of its own.
  EXPECT_EQ(server->connections(), 2 * kConnections);
}

}  // namespace
}  // namespace tarnwick::telegram
