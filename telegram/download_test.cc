#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "telegram/api_client.h"
#include "tests/fakes/http_server.h"

namespace tarnwick::telegram {
namespace {

using fakes::HttpRequest;
using fakes::HttpResponse;
using fakes::HttpServer;
using std::chrono::milliseconds;

constexpr char kToken[] = "123456:ABC-def_GHI";
const DownloadLimits kLimit{.total = milliseconds(60000)};

// A file server: "/file/bot<token>/big" answers 1000 bytes, "/stream" the
// same without announcing their length, "/gone" 404, "/drop" closes the
// connection, "/hang" is accepted and never answered (until the server
// stops); method calls answer an empty result.
HttpResponse Serve(const HttpRequest& request) {
  HttpResponse response;
  const std::string prefix = std::string("/file/bot") + kToken + "/";
  if (!request.target.starts_with(prefix)) {
    response.body = R"({"ok":true,"result":{}})";
    return response;
  }
  const std::string path = request.target.substr(prefix.size());
  response.content_type = "application/octet-stream";
  if (path == "big") response.body = std::string(1000, 'x');
  if (path == "gone") response.status = 404;
  if (path == "drop") response.fault = HttpResponse::Fault::kClose;
  if (path == "d/a%20b.txt") response.body = "spaced";
  if (path == "hang") {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, request.server_stopping, std::chrono::seconds(30),
                [] { return false; });
  }
  if (path == "stream") {
    response.body = std::string(1000, 's');
    response.fault = HttpResponse::Fault::kNoLength;
  }
  return response;
}

// A client of the file server above.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<HttpServer>> started = HttpServer::Start(Serve);
    ASSERT_TRUE(started) << started.error().text();
    server_ = std::move(*started);
    ClientConfig config;
    config.base_url = server_->url();
    config.token = kToken;
    client_ = std::make_unique<ApiClient>(config);
  }

  std::unique_ptr<HttpServer> server_;
  std::unique_ptr<ApiClient> client_;
};

TEST_F(DownloadTest, LimitsStatusesAndTheConnectionAfterwards) {
  struct Case {
    std::string path;
    size_t max_bytes;
    size_t expected_size;  // what getFile claimed
    std::string body;      // empty: fails
    std::string error;
    bool too_big = false;
  };
  const Case cases[] = {
      {"big", 1000, 1000, std::string(1000, 'x'), ""},
      {"big", 5000, 10, std::string(1000, 'x'), ""},
      {"big", 999, 10, "", "error download file, file is larger than 999 bytes",
       true},
      {"big", 0, 0, "", "error download file, file is larger than 0 bytes",
       true},
      {"d/a b.txt", 100, 0, "spaced", ""},
      // Unannounced, the limit holds while the body arrives.
      {"stream", 1000, 0, std::string(1000, 's'), ""},
      {"stream", 999, 10, "",
       "error download file, file is larger than 999 bytes", true},
      {"gone", 100, 0, "", "error download file, HTTP status 404"},
      {"drop", 100, 0, "", "error download file, "},
  };
  for (const Case& c : cases) {
    DownloadResult got =
        client_->Download(c.path, c.max_bytes, c.expected_size, kLimit, {});
    if (!c.body.empty()) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().error.text();
      EXPECT_EQ(*got, c.body);
      continue;
    }
    ASSERT_FALSE(got) << c.path;
    EXPECT_TRUE(got.error().error.text().starts_with(c.error))
        << got.error().error.text();
    EXPECT_EQ(got.error().too_big, c.too_big) << c.path;
    EXPECT_EQ(got.error().error.text().find("ABC-def"), std::string::npos);
    // A method call after any download is still a POST with its form.
    Result<nlohmann::json> call =
        client_->Call("sendMessage", {{"chat_id", "1"}}, kLimit.total, {});
    ASSERT_TRUE(call) << call.error().text();
  }
  const std::vector<HttpRequest> requests = server_->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, std::string("/file/bot") + kToken + "/big");
  for (const HttpRequest& r : requests) {
    if (r.target.ends_with("/sendMessage")) {
      EXPECT_EQ(r.method, "POST");
      EXPECT_TRUE(r.Header("content-type")
                      .value_or("")
                      .starts_with("multipart/form-data"));
    } else {
      EXPECT_EQ(r.method, "GET") << r.target;
      EXPECT_EQ(r.body, "");
    }
  }
}

TEST_F(DownloadTest, AStoppedRunCancels) {
  std::stop_source stop;
  stop.request_stop();
  DownloadResult got =
      client_->Download("big", 5000, 0, kLimit, stop.get_token());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().error.text(), "error download file, request cancelled");
}

// A path from getFile that would climb out of the bot's file directory, on
// the way through libcurl (which removes dot segments) or at a server that
// decodes twice, is refused before any request goes out.
TEST_F(DownloadTest, APathOutsideTheFileDirectorySendsNothing) {
  for (const std::string path :
       {"../../../x/y.jpg", "photos/../../bot123/getMe", "/etc/passwd",
        "photos/%2e%2e/%2E%2E/getMe", "a/%252e%252e/b", "..%2fx"}) {
    DownloadResult got = client_->Download(path, 100, 0, kLimit, {});
    ASSERT_FALSE(got) << path;
    EXPECT_TRUE(
        got.error().error.text().starts_with("error download file, unsafe "
                                             "file path, "))
        << got.error().error.text();
    EXPECT_FALSE(got.error().too_big);
  }
  EXPECT_TRUE(server_->requests().empty());
}

// A file GET that is accepted and never answered ends at the stall limit,
// or at the total limit when there is no stall limit, and the client serves
// the next call.
TEST_F(DownloadTest, AStalledTransferEnds) {
  struct Case {
    DownloadLimits limits;
    std::string error;
  };
  const Case cases[] = {
      {{.total = milliseconds(60000),
        .stall_bytes = 1024,
        .stall_time = std::chrono::seconds(1)},
       "error download file, Operation too slow"},
      {{.total = milliseconds(300)},
       "error download file, Operation timed out"},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    DownloadResult got = client_->Download("hang", 100, 0, c.limits, {});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().error.text().starts_with(c.error))
        << got.error().error.text();
    EXPECT_FALSE(got.error().too_big);
    // Well before the server's own 30 s wait ends.
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::seconds(20));
    Result<nlohmann::json> call =
        client_->Call("sendMessage", {{"chat_id", "1"}}, kLimit.total, {});
    ASSERT_TRUE(call) << call.error().text();
  }
}

}  // namespace
}  // namespace tarnwick::telegram
