#include <gtest/gtest.h>

#include <string>

#include "telegram/api_client.h"
#include "tests/fakes/http_server.h"

namespace tarnwick::telegram {
namespace {

using fakes::HttpRequest;
using fakes::HttpResponse;
using fakes::HttpServer;
using std::chrono::milliseconds;

constexpr char kToken[] = "123456:ABC-def_GHI";
constexpr milliseconds kLimit{60000};

// A file server: "/file/bot<token>/big" answers 1000 bytes, "/stream" the
// same without announcing their length, "/gone" 404, "/drop" closes the
// connection; method calls answer an empty result.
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
  if (path == "stream") {
    response.body = std::string(1000, 's');
    response.fault = HttpResponse::Fault::kNoLength;
  }
  return response;
}

TEST(DownloadTest, LimitsStatusesAndTheConnectionAfterwards) {
  Result<std::unique_ptr<HttpServer>> server = HttpServer::Start(Serve);
  ASSERT_TRUE(server) << server.error().text();
  ClientConfig config;
  config.base_url = (*server)->url();
  config.token = kToken;
  ApiClient client(config);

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
        client.Download(c.path, c.max_bytes, c.expected_size, kLimit, {});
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
        client.Call("sendMessage", {{"chat_id", "1"}}, kLimit, {});
    ASSERT_TRUE(call) << call.error().text();
  }
  const std::vector<HttpRequest> requests = (*server)->requests();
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

TEST(DownloadTest, AStoppedRunCancels) {
  Result<std::unique_ptr<HttpServer>> server = HttpServer::Start(Serve);
  ASSERT_TRUE(server) << server.error().text();
  ClientConfig config;
  config.base_url = (*server)->url();
  config.token = kToken;
  ApiClient client(config);
  std::stop_source stop;
  stop.request_stop();
  DownloadResult got =
      client.Download("big", 5000, 0, kLimit, stop.get_token());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().error.text(), "error download file, request cancelled");
}

}  // namespace
}  // namespace tarnwick::telegram
