#include "telegram/bot.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/http_server.h"
#include "tests/fakes/multipart.h"

namespace tarnwick::telegram {
namespace {

using fakes::HttpRequest;
using fakes::HttpResponse;
using fakes::HttpServer;
using std::chrono::milliseconds;

// Holds only characters that go into the URL path unescaped, so a test can compare a request
// target with this text as it is. Tokens that need escaping have their own test.
constexpr char kToken[] = "123456:ABC-def_GHI";
constexpr char kMe[] = R"({"id":1,"is_bot":true,"first_name":"memo"})";

// `status` is the HTTP status alone and is independent of any error_code in `body`. The default of
// 200 lets a test send an "ok":false envelope under a successful status.
HttpResponse Json(std::string body, int status = 200) {
  HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

// `result` is pasted in as raw JSON, so a string result must bring its own quotes: Ok(R"("me")")
// gives {"ok":true,"result":"me"}.
HttpResponse Ok(const std::string& result) {
  return Json(R"({"ok":true,"result":)" + result + "}");
}

// Declared ahead of its definition because Hold needs it to read a poll's timeout.
std::string Field(const HttpRequest& request, const std::string& name);

// Holds a long poll open until the server stops; answers a poll with
// timeout 0 (the last one of a stop, which only confirms) at once.
HttpResponse Hold(const HttpRequest& request) {
  // Run returns only after its last poll has ended, so holding that one open as well would keep
  // Run from returning while the server lives.
  if (Field(request, "timeout") == "0") {
    return Json(R"({"ok":true,"result":[]})");
  }
  // The mutex and condition variable are local and nobody notifies them, and the predicate stays
  // false. The wait therefore ends only through the stop token, when the server shuts down. The
  // empty response after it is for a client that has usually gone by then.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, request.server_stopping, [] { return false; });
  return {};
}

// The Bot API method of a request target "/bot<token>/<method>".
std::string MethodOf(const HttpRequest& request) {
  // The last slash is the right one even for a token that holds slashes, since those arrive as
  // %2F. A target without any slash comes back whole, because npos + 1 wraps to 0.
  return request.target.substr(request.target.rfind('/') + 1);
}

// A body that does not parse marks the test as failed but does not end it: the caller gets an
// empty list, and Field then answers "<absent>". A request without a Content-Type is parsed with
// an empty one.
std::vector<fakes::FormPart> Parts(const HttpRequest& request) {
  Result<std::vector<fakes::FormPart>> parts = fakes::ParseMultipart(
      request.Header("Content-Type").value_or(""), request.body);
  EXPECT_TRUE(parts) << parts.error().text();
  return parts ? *parts : std::vector<fakes::FormPart>{};
}

// The value of the form field `name`, or "<absent>".
std::string Field(const HttpRequest& request, const std::string& name) {
  // The first part with the name wins, so a repeated field would go unnoticed here. Tests that
  // care about the exact form check the size of Parts instead. An empty value comes back as "" and
  // stays distinct from an absent field.
  for (const fakes::FormPart& part : Parts(request)) {
    if (part.name == name) return part.value;
  }
  return "<absent>";
}

// Keeps the order of the server's own list, so that index i is the i-th call of that method. This
// lets the tests compare successive poll offsets by position.
std::vector<HttpRequest> RequestsFor(const HttpServer& server,
                                     const std::string& method) {
  std::vector<HttpRequest> out;
  for (HttpRequest& r : server.requests()) {
    if (MethodOf(r) == method) out.push_back(std::move(r));
  }
  return out;
}

// Collects what the process writes to standard error meanwhile.
class StderrCapture {
 public:
  // Redirects the file descriptor itself, so output is caught whichever stream or call writes it.
  // The duplicate in saved_ has to be made before dup2 replaces the descriptor, or there would be
  // nothing to restore.
  StderrCapture() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  // Covers a test that leaves early through a failed ASSERT: standard error is restored even if
  // the test never reached its own call of Finish.
  ~StderrCapture() { Finish(); }

  // Restores standard error and returns the text caught so far. A second call, such as the
  // destructor's, finds saved_ at -1 and only returns the same text. Call it after Run has
  // returned, since a line logged later goes to the real standard error.
  std::string Finish() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
      // The redirected descriptor shares its file offset with file_, so the writes have left it at
      // the end. Without the rewind the first read would find nothing.
      std::rewind(file_);
      char buf[4096];
      // Appends by byte count, not as a C string, so a zero byte in the log would not cut the text
      // short.
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) {
        text_.append(buf, n);
      }
      std::fclose(file_);
    }
    return text_;
  }

 private:
  FILE* const file_;
  // The duplicate of the original standard error, or -1 once Finish has put it back and closed it.
  int saved_;
  std::string text_;
};

// The sleep returns at once, so a bot whose polls fail tries again without a pause. Tests with
// failing polls replace it, either to record the delays or to request the stop from it.
Options TestOptions(const HttpServer& server) {
  Options options;
  options.base_url = server.url();
  options.sleep = [](milliseconds, std::stop_token) {};
  return options;
}

void Ignore(std::stop_token, Bot&, const Update&) {}

// A server that does not start is reported as a test failure with its cause. The calls of
// `handler` can overlap, since Hold blocks in one of them while a reply or the last poll is
// answered in another, so state it shares must be atomic or otherwise synchronized.
std::unique_ptr<HttpServer> StartServer(HttpServer::Handler handler) {
  Result<std::unique_ptr<HttpServer>> server =
      HttpServer::Start(std::move(handler));
  EXPECT_TRUE(server) << server.error().text();
  return server ? std::move(*server) : nullptr;
}

TEST(BotNewTest, BlankTokens) {
  auto server = StartServer([](const HttpRequest&) { return Ok(kMe); });
  // The empty token, a single space, and one token made of the six ASCII whitespace characters.
  for (const char* token : {"", " ", "\t\r\n \v\f"}) {
    Result<std::unique_ptr<Bot>> bot =
        Bot::New(token, Ignore, TestOptions(*server));
    ASSERT_FALSE(bot);
    EXPECT_EQ(bot.error().text(), "empty token");
  }
  // The server would have answered getMe with success, so the error comes from the token check
  // alone, and that check runs before anything is sent.
  EXPECT_TRUE(server->requests().empty());
}

TEST(BotNewTest, GetMeHasEmptyBody) {
  auto server = StartServer([](const HttpRequest&) { return Ok(kMe); });
  Result<std::unique_ptr<Bot>> bot =
      Bot::New(kToken, Ignore, TestOptions(*server));
  ASSERT_TRUE(bot) << bot.error().text();
  const std::vector<HttpRequest> requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, std::string("/bot") + kToken + "/getMe");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_FALSE(requests[0].Header("Content-Type"));
  // A POST without a body may leave out Content-Length or send 0. Both are accepted.
  EXPECT_EQ(requests[0].Header("Content-Length").value_or("0"), "0");
}

// Every way a call can fail, as getMe at creation reports it.
TEST(BotNewTest, ErrorTable) {
  struct Case {
    HttpResponse response;
    std::string base_url;  // Replaces the server's when not empty.
    std::string text;      // The error of the call, after "error call getMe, ".
    bool text_is_prefix;   // The rest is the transport's or parser's cause.
    // The text of the error's own cause: nullopt for none, "" for the one
    // that ends the text.
    std::optional<std::string> cause;
  };
  // The body under the fault is a good getMe answer, so the call can fail only through the fault
  // itself.
  const auto fault = [](HttpResponse::Fault f) {
    HttpResponse r = Ok(kMe);
    r.fault = f;
    return r;
  };
  // Uses `code` both as the HTTP status and as error_code. `rest` continues the JSON object after
  // that number, so it starts with a comma and must bring the closing brace.
  const auto failure = [](int code, const std::string& rest) {
    return Json(R"({"ok":false,"error_code":)" + std::to_string(code) + rest,
                code);
  };
  // Ordered by how far the call gets: building the request, sending it, reading the body, decoding
  // the envelope, decoding the result, and then refusals by the API. Refusals that carry
  // parameters (migrate_to_chat_id, retry_after) have no further cause, while the plain 400 to 429
  // ones do. In the last row the missing error_code reads as 0 and the missing description as
  // empty, which is why its text ends in "0 " with a space.
  const Case cases[] = {
      {Ok(kMe), "ftp://127.0.0.1:1",
       "error create request for method getMe, unsupported protocol scheme "
       "ftp",
       false, "unsupported protocol scheme ftp"},
      {fault(HttpResponse::Fault::kClose), "",
       "error do request for method getMe, ", true, ""},
      {fault(HttpResponse::Fault::kTruncateBody), "",
       "error read response body for method getMe, ", true, ""},
      {Json("<html>502</html>", 502), "",
       "error decode response body for method getMe, <html>502</html>, ", true,
       ""},
      {Ok(R"("me")"), "",
       "error decode response result for method getMe, result: cannot decode "
       "string as an object",
       false, "result: cannot decode string as an object"},
      {failure(400, R"(,"description":"Bad Request: upgraded",)"
                    R"("parameters":{"migrate_to_chat_id":-1001234567890}})"),
       "",
       "bad request: Bad Request: upgraded: migrate_to_chat_id -1001234567890",
       false, std::nullopt},
      {failure(400, R"(,"description":"Bad Request: x"})"), "",
       "bad request, Bad Request: x", false, "bad request"},
      {failure(401, R"(,"description":"Unauthorized"})"), "",
       "unauthorized, Unauthorized", false, "unauthorized"},
      {failure(403, R"(,"description":"Forbidden: y"})"), "",
       "forbidden, Forbidden: y", false, "forbidden"},
      {failure(404, R"(,"description":"Not Found"})"), "",
       "not found, Not Found", false, "not found"},
      {failure(409, R"(,"description":"Conflict: z"})"), "",
       "conflict, Conflict: z", false, "conflict"},
      {failure(429, R"(,"description":"Too Many Requests: retry after 7",)"
                    R"("parameters":{"retry_after":7}})"),
       "", "too many requests, Too Many Requests: retry after 7: retry_after 7",
       false, std::nullopt},
      {failure(500, R"(,"description":"Internal"})"), "",
       "error response from telegram for method getMe, 500 Internal", false,
       std::nullopt},
      {Json(R"({"ok":false})"), "",
       "error response from telegram for method getMe, 0 ", false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    auto server = StartServer([&c](const HttpRequest&) { return c.response; });
    Options options = TestOptions(*server);
    if (!c.base_url.empty()) options.base_url = c.base_url;
    Result<std::unique_ptr<Bot>> bot = Bot::New(kToken, Ignore, options);
    ASSERT_FALSE(bot) << c.text;
    const Error& error = bot.error();
    const std::string want = "error call getMe, " + c.text;
    // The transport's or parser's own words are not fixed here. The size check still proves that
    // some cause follows the prefix.
    if (c.text_is_prefix) {
      EXPECT_TRUE(error.text().starts_with(want)) << error.text();
      EXPECT_GT(error.text().size(), want.size()) << error.text();
    } else {
      EXPECT_EQ(error.text(), want);
    }
    // The call's error is wrapped whole, and so is its own cause.
    ASSERT_NE(error.cause(), nullptr) << c.text;
    EXPECT_EQ("error call getMe, " + error.cause()->text(), error.text());
    const Error* cause = error.cause()->cause();
    if (!c.cause) {
      EXPECT_EQ(cause, nullptr) << c.text;
      continue;
    }
    ASSERT_NE(cause, nullptr) << c.text;
    // The cause's wording is unknown to the table, so only its place is checked: the whole text
    // must end with a comma, a space and exactly that cause.
    if (c.cause->empty()) {
      EXPECT_TRUE(error.text().ends_with(", " + cause->text())) << error.text();
    } else {
      EXPECT_EQ(cause->text(), *c.cause);
    }
  }
}

// The token is in every request URL, never in an error or a log line.
TEST(BotTokenTest, AbsentFromErrorsAndLogs) {
  const auto all_texts = [](const Error& error) {
    std::string texts;
    for (const Error* e = &error; e != nullptr; e = e->cause()) {
      texts += e->text() + "\n";
    }
    return texts;
  };
  const auto echo_in_description = [](const HttpRequest& r) {
    return Json(R"({"ok":false,"error_code":401,"description":"no such )"
                "bot: " +
                    r.method + " " + r.target + R"("})",
                401);
  };
  const auto echo_in_body = [](const HttpRequest& r) {
    return Json("no envelope for " + r.target);
  };
  for (const HttpServer::Handler& handler :
       {HttpServer::Handler(echo_in_description),
        HttpServer::Handler(echo_in_body)}) {
    auto server = StartServer(handler);
    Result<std::unique_ptr<Bot>> bot =
        Bot::New(kToken, Ignore, TestOptions(*server));
    ASSERT_FALSE(bot);
    const std::string texts = all_texts(bot.error());
    EXPECT_NE(texts.find("/bot<token>/getMe"), std::string::npos) << texts;
    EXPECT_EQ(texts.find(kToken), std::string::npos) << texts;
  }

  // A transport failure: a port where nothing listens.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  Options closed;
  closed.base_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  Result<std::unique_ptr<Bot>> bot = Bot::New(kToken, Ignore, closed);
  ::close(fd);
  ASSERT_FALSE(bot);
  EXPECT_TRUE(bot.error().text().starts_with(
      "error call getMe, error do request for method getMe, "))
      << bot.error().text();
  EXPECT_EQ(all_texts(bot.error()).find(kToken), std::string::npos);

  // Failed polls and failed replies.
  std::atomic<int> polls{0};
  auto server = StartServer([&](const HttpRequest& r) {
    const std::string method = MethodOf(r);
    if (method == "getMe") return Ok(kMe);
    if (method == "getUpdates" && polls.fetch_add(1) == 0) {
      return Ok(R"([{"update_id":1,"message":{"chat":{"id":3}}}])");
    }
    return echo_in_description(r);
  });
  std::stop_source stop;
  // Stops once the reply has failed and a failed poll has been logged.
  std::atomic<int> pending{2};
  const auto arrive = [&] {
    if (pending.fetch_sub(1) == 1) stop.request_stop();
  };
  std::string reply_errors;
  Options options = TestOptions(*server);
  std::atomic<bool> slept{false};
  options.sleep = [&](milliseconds, std::stop_token) {
    if (!slept.exchange(true)) arrive();
  };
  Result<std::unique_ptr<Bot>> served = Bot::New(
      kToken,
      [&](std::stop_token, Bot& b, const Update& u) {
        Result<int64_t> sent = b.SendMessage(u.message->chat.id, "hi");
        if (!sent) reply_errors = all_texts(sent.error());
        arrive();
      },
      options);
  ASSERT_TRUE(served) << served.error().text();
  StderrCapture capture;
  (*served)->Run(stop.get_token(), {});
  const std::string log = capture.Finish();
  EXPECT_NE(log.find("[TGBOT] [ERROR] error get updates, unauthorized, no "
                     "such bot: POST /bot<token>/getUpdates"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(kToken), std::string::npos) << log;
  EXPECT_NE(reply_errors.find("/bot<token>/sendMessage"), std::string::npos)
      << reply_errors;
  EXPECT_EQ(reply_errors.find(kToken), std::string::npos) << reply_errors;
}

// A token holding bytes that mean something in a URL reaches the server as
// the exact token on the exact method path, and stays out of every error
// text and log line in both its raw and its URL form.
TEST(BotTokenTest, HostileTokensKeepTheirPath) {
  struct Case {
    std::string token;
    std::string segment;  // "bot" and the token as the request path has it.
  };
  const Case cases[] = {
      {"123456:AB#getUpdates", "bot123456:AB%23getUpdates"},
      {"123456:AB?x=1&y", "bot123456:AB%3Fx%3D1%26y"},
      {"123456:A%41B%", "bot123456:A%2541B%25"},
      {"123456:/../../sendMessage", "bot123456:%2F..%2F..%2FsendMessage"},
      {"123456:a b\t\"c\"", "bot123456:a%20b%09%22c%22"},
      {"123456:\xc3\xbc\xff\x7f\x01", "bot123456:%C3%BC%FF%7F%01"},
  };
  const auto decode = [](std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size()) {
        out += static_cast<char>(
            std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  for (const Case& c : cases) {
    std::atomic<int> polls{0};
    auto server = StartServer([&](const HttpRequest& r) {
      if (MethodOf(r) == "getMe") return Ok(kMe);
      if (polls.fetch_add(1) > 0) return Hold(r);
      return Json(R"({"ok":false,"error_code":401,"description":"no bot )" +
                      r.target + R"("})",
                  401);
    });
    std::stop_source stop;
    Options options = TestOptions(*server);
    options.sleep = [&](milliseconds, std::stop_token) { stop.request_stop(); };
    StderrCapture capture;
    Result<std::unique_ptr<Bot>> bot = Bot::New(c.token, Ignore, options);
    ASSERT_TRUE(bot) << c.token << ": " << bot.error().text();
    (*bot)->Run(stop.get_token(), {});
    const std::string log = capture.Finish();

    const std::vector<HttpRequest> requests = server->requests();
    ASSERT_EQ(requests.size(), 2u) << c.token;
    EXPECT_EQ(requests[0].target, "/" + c.segment + "/getMe");
    EXPECT_EQ(requests[1].target, "/" + c.segment + "/getUpdates");
    EXPECT_EQ(decode(c.segment), "bot" + c.token);
    EXPECT_NE(log.find("[TGBOT] [ERROR] error get updates, unauthorized, no "
                       "bot /bot<token>/getUpdates"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(c.token), std::string::npos) << log;
    EXPECT_EQ(log.find(c.segment), std::string::npos) << log;
  }
}

// Counts down events of a test and requests `stop` at the last one.
class Latch {
 public:
  // Keeps a reference to `stop`, so the stop source must outlive the latch.
  Latch(int count, std::stop_source& stop) : pending_(count), stop_(stop) {}
  void Arrive() {
    // Only the arrival that finds 1 requests the stop. With a count of 2 that is the second; later
    // ones find 0 or less and do nothing. Tests rely on this, since the last poll of a stop often
    // passes the same server branch and arrives once more.
    if (pending_.fetch_sub(1) == 1) stop_.request_stop();
  }

 private:
  std::atomic<int> pending_;
  std::stop_source& stop_;
};

// A handler that records the updates it gets and arrives at `latch` after
// the `count`th.
Handler Recording(std::vector<Update>& got, size_t count, Latch& latch) {
  // Captures `got` and `latch` by reference, so both must outlive the run. The comparison is for
  // equality, so the handler arrives once even if more updates follow.
  return [&got, count, &latch](std::stop_token, Bot&, const Update& u) {
    got.push_back(u);
    if (got.size() == count) latch.Arrive();
  };
}

TEST(BotRunTest, SendMessageParts) {
  auto server = StartServer([](const HttpRequest& r) {
    const std::string method = MethodOf(r);
    if (method == "getMe") return Ok(kMe);
    if (method == "sendMessage") {
      // The sent message is not read: one that does not decode as a
      // message still means the reply went out.
      return Ok(R"({"message_id":"77","chat":{"id":-42,"type":7},)"
                R"("text":"Memo created with memos/1","date":1})");
    }
    if (Field(r, "offset") == "1") {
      return Ok(R"([{"update_id":1,"message":{"message_id":5,)"
                R"("from":{"id":9,"is_bot":false,"first_name":"A"},)"
                R"("chat":{"id":-42,"type":"group"},"text":"note"}}])");
    }
    return Hold(r);
  });
  std::stop_source stop;
  std::optional<Result<int64_t>> sent;
  Result<std::unique_ptr<Bot>> bot = Bot::New(
      kToken,
      [&](std::stop_token, Bot& b, const Update& u) {
        sent = b.SendMessage(u.message->chat.id, "Memo created with memos/1");
        stop.request_stop();
      },
      TestOptions(*server));
  ASSERT_TRUE(bot) << bot.error().text();
  (*bot)->Run(stop.get_token(), {});

  ASSERT_TRUE(sent);
  ASSERT_TRUE(*sent) << sent->error().text();
  const std::vector<HttpRequest> sends = RequestsFor(*server, "sendMessage");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].method, "POST");
  EXPECT_EQ(sends[0].target, std::string("/bot") + kToken + "/sendMessage");
  const std::vector<fakes::FormPart> parts = Parts(sends[0]);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "chat_id");
  EXPECT_EQ(parts[0].value, "-42");
  EXPECT_EQ(parts[0].headers,
            std::vector<std::string>{"Content-Disposition: form-data; "
                                     "name=\"chat_id\""});
  EXPECT_EQ(parts[1].name, "text");
  EXPECT_EQ(parts[1].value, "Memo created with memos/1");
  EXPECT_EQ(parts[1].headers,
            std::vector<std::string>{
                "Content-Disposition: form-data; name=\"text\""});
}

// Offsets follow the batches; each update reaches the handler in order,
// with or without a message.
TEST(BotRunTest, OffsetProgression) {
  std::stop_source stop;
  Latch latch(2, stop);  // The third poll and the third update.
  auto server = StartServer([&](const HttpRequest& r) {
    const std::string method = MethodOf(r);
    if (method == "getMe") return Ok(kMe);
    const std::string offset = Field(r, "offset");
    if (offset == "1") {
      return Ok(R"([{"update_id":499,"message":{"text":"a"}},)"
                R"({"update_id":500,"message":{"text":"b"}}])");
    }
    if (offset == "501") {
      return Ok(R"([{"update_id":501,"edited_message":{"text":"c"}}])");
    }
    latch.Arrive();
    return Hold(r);
  });
  std::vector<Update> got;
  Result<std::unique_ptr<Bot>> bot =
      Bot::New(kToken, Recording(got, 3, latch), TestOptions(*server));
  ASSERT_TRUE(bot) << bot.error().text();
  (*bot)->Run(stop.get_token(), {});

  // The stop cut the third poll short, so nothing shows that it confirmed
  // update 501: a last poll that waits for nothing does.
  const std::vector<HttpRequest> polls = RequestsFor(*server, "getUpdates");
  ASSERT_EQ(polls.size(), 4u);
  const char* const offsets[] = {"1", "501", "502", "502"};
  const char* const timeouts[] = {"59", "59", "59", "0"};
  for (size_t i = 0; i < polls.size(); ++i) {
    const std::vector<fakes::FormPart> parts = Parts(polls[i]);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].name, "offset");
    EXPECT_EQ(parts[0].value, offsets[i]);
    EXPECT_EQ(parts[1].name, "timeout");
    EXPECT_EQ(parts[1].value, timeouts[i]);
    for (const fakes::FormPart& part : parts) {
      EXPECT_EQ(part.headers.size(), 1u);
    }
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].update_id, 499);
  EXPECT_EQ(got[0].message->text, "a");
  EXPECT_EQ(got[1].update_id, 500);
  EXPECT_EQ(got[2].update_id, 501);
  EXPECT_FALSE(got[2].message);
}

// The offset after the largest update_id wraps in two's complement, without
// signed overflow (the UndefinedBehaviorSanitizer build stops at one).
TEST(BotRunTest, OffsetAfterLargestUpdateId) {
  std::stop_source stop;
  Latch latch(2, stop);  // The poll after the batch and the second update.
  auto server = StartServer([&](const HttpRequest& r) {
    const std::string method = MethodOf(r);
    if (method == "getMe") return Ok(kMe);
    if (Field(r, "offset") == "1") {
      return Ok(R"([{"update_id":9223372036854775806,"message":{"text":"a"}},)"
                R"({"update_id":9223372036854775807,"message":{"text":"b"}}])");
    }
    latch.Arrive();
    return Hold(r);
  });
  std::vector<Update> got;
  Result<std::unique_ptr<Bot>> bot =
      Bot::New(kToken, Recording(got, 2, latch), TestOptions(*server));
  ASSERT_TRUE(bot) << bot.error().text();
  (*bot)->Run(stop.get_token(), {});

  const std::vector<HttpRequest> polls = RequestsFor(*server, "getUpdates");
  ASSERT_EQ(polls.size(), 3u);
  EXPECT_EQ(Field(polls[1], "offset"), "-9223372036854775808");
  EXPECT_EQ(Field(polls[2], "offset"), "-9223372036854775808");
  EXPECT_EQ(Field(polls[2], "timeout"), "0");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].update_id, std::numeric_limits<int64_t>::max());
}

// An update that does not decode is skipped and logged, and the offset moves
// past it, also when it is the last of its batch; a result that is no array
// is a failed poll at the same offset.
TEST(BotRunTest, UndecodableUpdates) {
  std::stop_source stop;
  Latch latch(2, stop);
  std::atomic<int> polls_at_10{0};
  auto server = StartServer([&](const HttpRequest& r) {
    const std::string method = MethodOf(r);
    if (method == "getMe") return Ok(kMe);
    const std::string offset = Field(r, "offset");
    if (offset == "1") {
      return Ok(R"([{"update_id":7,"message":{"text":"a"}},)"
                R"({"update_id":8,"message":{"chat":{"id":"x"}}},)"
                R"({"update_id":9,"message":{"text":"c"}}])");
    }
    if (offset == "10") {
      return polls_at_10.fetch_add(1) == 0
                 ? Ok(R"({"not":"an array"})")
                 : Ok(R"([{"update_id":10,"message":{"text":"d"}},)"
                      R"({"update_id":11,"message":{"text":["e"]}}])");
    }
    latch.Arrive();
    return Hold(r);
  });
  std::vector<Update> got;
  StderrCapture capture;
  Result<std::unique_ptr<Bot>> bot =
      Bot::New(kToken, Recording(got, 3, latch), TestOptions(*server));
  ASSERT_TRUE(bot) << bot.error().text();
  (*bot)->Run(stop.get_token(), {});
  const std::string log = capture.Finish();

  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].update_id, 7);
  EXPECT_EQ(got[1].update_id, 9);
  EXPECT_EQ(got[2].update_id, 10);
  const std::vector<HttpRequest> polls = RequestsFor(*server, "getUpdates");
  ASSERT_EQ(polls.size(), 5u);
  EXPECT_EQ(Field(polls[3], "offset"), "12");
  EXPECT_EQ(Field(polls[4], "offset"), "12");
  EXPECT_EQ(Field(polls[4], "timeout"), "0");
  EXPECT_NE(log.find("[TGBOT] [ERROR] error decode update 8, message.chat.id: "
                     "cannot decode string as an integer\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[TGBOT] [ERROR] error decode update 11, message.text: "
                     "cannot decode array as a string\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[TGBOT] [ERROR] error get updates, error decode "
                     "response result for method getUpdates, result: cannot "
                     "decode object as an array\n"),
            std::string::npos)
      << log;
}

// What a server or proxy answers to a failed poll is quoted in one log line
// of bounded length, whatever it holds.
TEST(BotRunTest, FailedPollIsOneLogLine) {
  std::string page = "<html>\r\n2026/01/01 00:00:00 INFO tarnwick started\n";
  page += std::string(kToken) + " \x1b[2J\xff";
  page += std::string(20000, 'z') + "\n</html>\n";
  auto server = StartServer([&](const HttpRequest& r) {
    if (MethodOf(r) == "getMe") return Ok(kMe);
    HttpResponse response = Json(page, 502);
    response.content_type = "text/html";
    return response;
  });
  std::stop_source stop;
  Options options = TestOptions(*server);
  options.sleep = [&](milliseconds, std::stop_token) { stop.request_stop(); };
  Result<std::unique_ptr<Bot>> bot = Bot::New(kToken, Ignore, options);
  ASSERT_TRUE(bot) << bot.error().text();
  StderrCapture capture;
  (*bot)->Run(stop.get_token(), {});
  const std::string log = capture.Finish();

  ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  const std::string head =
      "[TGBOT] [ERROR] error get updates, error decode response body for "
      "method getUpdates, <html>\\r\\n2026/01/01 00:00:00 INFO tarnwick "
      "started\\n<token> \\x1b[2J\\xffzzz";
  EXPECT_NE(log.find(head), std::string::npos) << log;
  EXPECT_NE(log.find("zzz [... "), std::string::npos) << log;
  // The tail keeps the cause.
  EXPECT_NE(log.find(" bytes cut ...] "), std::string::npos) << log;
  EXPECT_TRUE(
      log.ends_with("syntax error while parsing value - invalid "
                    "literal; last read: '<'\n"))
      << log;
  EXPECT_LT(log.size(), 500u) << log;
  EXPECT_EQ(log.find(kToken), std::string::npos) << log;
}

// Failed polls back off 100 ms doubling to 5 s; a success resets it.
TEST(BotRunTest, BackoffSchedule) {
  std::atomic<int> polls{0};
  auto server = StartServer([&](const HttpRequest& r) {
    if (MethodOf(r) == "getMe") return Ok(kMe);
    if (polls.fetch_add(1) == 8) return Ok("[]");
    return Json(R"({"ok":false,"error_code":502,"description":"Bad Gateway"})",
                502);
  });
  std::stop_source stop;
  std::vector<milliseconds> sleeps;
  Options options = TestOptions(*server);
  options.sleep = [&](milliseconds d, std::stop_token) {
    sleeps.push_back(d);
    if (sleeps.size() == 9) stop.request_stop();
  };
  Result<std::unique_ptr<Bot>> bot = Bot::New(kToken, Ignore, options);
  ASSERT_TRUE(bot) << bot.error().text();
  StderrCapture capture;
  (*bot)->Run(stop.get_token(), {});
  const std::string log = capture.Finish();

  const std::vector<milliseconds> want = {
      milliseconds(100),  milliseconds(200),  milliseconds(400),
      milliseconds(800),  milliseconds(1600), milliseconds(3200),
      milliseconds(5000), milliseconds(5000), milliseconds(100)};
  EXPECT_EQ(sleeps, want);
  EXPECT_EQ(polls.load(), 10);
  const std::string line =
      "[TGBOT] [ERROR] error get updates, error response from telegram for "
      "method getUpdates, 502 Bad Gateway\n";
  size_t lines = 0;
  for (size_t at = log.find(line); at != std::string::npos;
       at = log.find(line, at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 9u) << log;
}

// A batch of updates 1 to 5 for the first poll; later polls are held.
// `on_poll` sees each getUpdates as it arrives.
std::unique_ptr<HttpServer> FiveThenHold(
    std::function<void(const HttpRequest&)> on_poll) {
  // The callback is copied into the server's handler, because that handler outlives this call.
  return StartServer([on_poll](const HttpRequest& r) {
    const std::string method = MethodOf(r);
    if (method == "getMe") return Ok(kMe);
    // Runs before the answer is made, so a test that counts two polls knows that the poller has
    // already taken the whole first batch: it sends the second poll only after that.
    on_poll(r);
    if (Field(r, "offset") == "1") {
      std::string batch = "[";
      for (int id = 1; id <= 5; ++id) {
        if (id > 1) batch += ',';
        batch += R"({"update_id":)" + std::to_string(id) +
                 R"(,"message":{"text":"t"}})";
      }
      return Ok(batch + "]");
    }
    return Hold(r);
  });
}

// A stop fetches nothing more, lets the worker handle what is queued with
// an unstopped token, and confirms it with a last poll that waits for
// nothing, as the poll the stop cut short shows nothing.
TEST(BotStopTest, DrainsTheQueueThenConfirmsIt) {
  std::stop_source stop;
  std::stop_source halt;
  std::atomic<int> polls{0};
  auto server = FiveThenHold([&](const HttpRequest&) { ++polls; });
  std::vector<int64_t> handled;
  bool stopped_while_handling = false;
  Result<std::unique_ptr<Bot>> bot = Bot::New(
      kToken,
      [&](std::stop_token handling, Bot&, const Update& u) {
        if (u.update_id == 1) {
          // Wait for the second poll, then stop with four updates queued.
          while (polls.load() < 2) std::this_thread::yield();
          stop.request_stop();
        } else {
          // Slow enough that the poller has seen the stop long before the
          // queue is empty: a worker that quit at the stop would leave some.
          std::this_thread::sleep_for(milliseconds(50));
        }
        stopped_while_handling |= handling.stop_requested();
        handled.push_back(u.update_id);
      },
      TestOptions(*server));
  ASSERT_TRUE(bot) << bot.error().text();
  const RunEnd end = (*bot)->Run(stop.get_token(), halt.get_token());

  EXPECT_EQ(handled, (std::vector<int64_t>{1, 2, 3, 4, 5}));
  EXPECT_FALSE(stopped_while_handling);
  EXPECT_EQ(end.unhandled, 0u);
  EXPECT_EQ(end.lost, 0u);
  const std::vector<HttpRequest> got = RequestsFor(*server, "getUpdates");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(Field(got[2], "offset"), "6");
  EXPECT_EQ(Field(got[2], "timeout"), "0");
}

// A halt ends the drain: what is left is counted, the handling it cut short
// among it, and the last poll confirms only what was handled, leaving the
// rest to Telegram. Those that the cut-short poll may have let go of are
// counted as lost.
TEST(BotStopTest, HaltCountsWhatIsLeft) {
  std::stop_source stop;
  std::stop_source halt;
  std::atomic<int> polls{0};
  auto server = FiveThenHold([&](const HttpRequest&) { ++polls; });
  std::atomic<bool> cut_short{false};
  Result<std::unique_ptr<Bot>> bot = Bot::New(
      kToken,
      [&](std::stop_token handling, Bot&, const Update& u) {
        if (u.update_id != 2) return;
        while (polls.load() < 2) std::this_thread::yield();
        stop.request_stop();
        halt.request_stop();
        cut_short = handling.stop_requested();
      },
      TestOptions(*server));
  ASSERT_TRUE(bot) << bot.error().text();
  const RunEnd end = (*bot)->Run(stop.get_token(), halt.get_token());

  EXPECT_TRUE(cut_short);
  EXPECT_EQ(end.unhandled, 4u);
  EXPECT_EQ(end.lost, 4u);
  const std::vector<HttpRequest> got = RequestsFor(*server, "getUpdates");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(Field(got[2], "offset"), "2");
  EXPECT_EQ(Field(got[2], "timeout"), "0");
}

// After an answered poll confirmed everything handled, a stop sends no
// last poll.
TEST(BotStopTest, NoLastPollAfterAnAnsweredOne) {
  std::stop_source stop;
  std::atomic<int> polls{0};
  auto server = StartServer([&](const HttpRequest& r) {
    const std::string method = MethodOf(r);
    if (method == "getMe") return Ok(kMe);
    const int poll = ++polls;
    if (poll == 1) return Ok(R"([{"update_id":1,"message":{"text":"t"}}])");
    // This answered poll asks for offset 2, which confirms update 1.
    if (poll == 2) return Ok("[]");
    stop.request_stop();
    return Hold(r);
  });
  Result<std::unique_ptr<Bot>> bot =
      Bot::New(kToken, Ignore, TestOptions(*server));
  ASSERT_TRUE(bot) << bot.error().text();
  // An empty token can never be requested, so this run has no halt and the worker drains its queue
  // to the end.
  const RunEnd end = (*bot)->Run(stop.get_token(), {});
  EXPECT_EQ(end.unhandled, 0u);
  // The third poll is the one the stop interrupts. A fourth would be a last poll with nothing left
  // to confirm.
  EXPECT_EQ(RequestsFor(*server, "getUpdates").size(), 3u);
}

// The poller and the worker keep one connection each for the bot's life.
TEST(BotRunTest, OneConnectionPerActivity) {
  constexpr int kUpdates = 60;
  std::stop_source stop;
  // Stops once the last update is answered and the poll after it arrived.
  Latch latch(2, stop);
  auto server = StartServer([&](const HttpRequest& r) {
    const std::string method = MethodOf(r);
    if (method == "getMe") return Ok(kMe);
    if (method == "sendMessage") return Ok(R"({"message_id":1})");
    const int offset = std::stoi(Field(r, "offset"));
    if (offset > kUpdates) {
      latch.Arrive();
      return Hold(r);
    }
    return Ok(R"([{"update_id":)" + std::to_string(offset) +
              R"(,"message":{"chat":{"id":1},"text":"t"}}])");
  });
  int replies = 0;
  Result<std::unique_ptr<Bot>> bot = Bot::New(
      kToken,
      [&](std::stop_token, Bot& b, const Update& u) {
        if (b.SendMessage(u.message->chat.id, "ok")) ++replies;
        if (u.update_id == kUpdates) latch.Arrive();
      },
      TestOptions(*server));
  ASSERT_TRUE(bot) << bot.error().text();
  (*bot)->Run(stop.get_token(), {});
  EXPECT_EQ(replies, kUpdates);
  // The last poll, which confirms, goes on the worker's connection.
  EXPECT_EQ(RequestsFor(*server, "getUpdates").size(), kUpdates + 2u);
  EXPECT_EQ(server->connections(), 2);
}

}  // namespace
}  // namespace tarnwick::telegram

namespace tarnwick::telegram {
namespace {

// An UpdateStore in memory, whose Keep can be made to fail.
class MemoryStore : public UpdateStore {
 public:
  struct Row {
    uint64_t seq;
    int64_t update_id;
    std::string body;
    bool handled;
    bool operator==(const Row&) const = default;
  };

  explicit MemoryStore(std::vector<Row> rows = {}) : rows_(std::move(rows)) {}

  Result<void> ForEach(
      const std::function<void(const KeptUpdate&)>& visit) override {
    std::lock_guard lock(mu_);
    for (const Row& r : rows_) visit({r.seq, r.update_id, r.body, r.handled});
    return {};
  }
  Result<std::optional<StoredUpdate>> Load(uint64_t seq) override {
    std::lock_guard lock(mu_);
    for (const Row& r : rows_) {
      if (r.seq == seq) return StoredUpdate{r.update_id, r.body};
    }
    return std::nullopt;
  }
  Result<void> Keep(std::span<const KeptUpdate> batch,
                    uint64_t confirmed) override {
    std::lock_guard lock(mu_);
    if (refuse_) return Fail("database or disk is full");
    std::erase_if(rows_, [confirmed](const Row& r) {
      return r.handled && r.seq <= confirmed;
    });
    for (const KeptUpdate& u : batch) {
      rows_.push_back({u.seq, u.update_id, std::string(u.body), false});
    }
    return {};
  }
  Result<void> MarkHandled(uint64_t seq) override {
    std::lock_guard lock(mu_);
    for (Row& r : rows_) {
      if (r.seq <= seq) r.handled = true;
    }
    return {};
  }
  uint64_t HighestSeq() override {
    std::lock_guard lock(mu_);
    uint64_t highest = 0;
    for (const Row& r : rows_) highest = std::max(highest, r.seq);
    return highest;
  }

  std::vector<Row> rows() const {
    std::lock_guard lock(mu_);
    return rows_;
  }
  // The IDs kept, in the order taken.
  std::vector<int64_t> ids() const {
    std::vector<int64_t> ids;
    for (const Row& r : rows()) ids.push_back(r.update_id);
    return ids;
  }
  void Refuse() {
    std::lock_guard lock(mu_);
    refuse_ = true;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Row> rows_;
  bool refuse_ = false;
};

std::string TextUpdate(int64_t id, const std::string& text) {
  return R"({"update_id":)" + std::to_string(id) +
         R"(,"message":{"message_id":)" + std::to_string(id) +
         R"(,"chat":{"id":5},"text":")" + text + R"("}})";
}

// Every batch is in the store before the poll that lets go of it goes out,
// as Telegram sent it; each update is marked once handled, and forgotten
// once a later poll let go of it. A halt leaves the update it cut short and
// those behind it kept, so that the last poll may let go of everything.
TEST(BotStoreTest, KeepsEachBatchBeforeThePollThatLetsGoOfIt) {
  MemoryStore store;
  std::stop_source stop;
  std::stop_source halt;
  // The last poll goes on the worker's connection, served by a thread of
  // its own.
  std::mutex mu;
  std::vector<std::vector<int64_t>> kept_at_poll;
  auto server = StartServer([&](const HttpRequest& r) {
    if (MethodOf(r) == "getMe") return Ok(kMe);
    {
      std::lock_guard lock(mu);
      kept_at_poll.push_back(store.ids());
    }
    const std::string offset = Field(r, "offset");
    if (offset == "1") {
      return Ok("[" + TextUpdate(1, "one") + "," + TextUpdate(2, "two") + "]");
    }
    if (offset == "3") {
      // Answered once updates 1 and 2 are handled, so that the batch's
      // keeping forgets them.
      const auto handled_two = [&] {
        const std::vector<MemoryStore::Row> rows = store.rows();
        return rows.size() == 2 && rows[0].handled && rows[1].handled;
      };
      while (!handled_two()) std::this_thread::yield();
      return Ok("[" + TextUpdate(3, "three") + "," + TextUpdate(4, "four") +
                "," + TextUpdate(5, "five") + "]");
    }
    return Hold(r);
  });
  Options options = TestOptions(*server);
  options.store = &store;
  std::vector<std::string> handled;
  Result<std::unique_ptr<Bot>> bot = Bot::New(
      kToken,
      [&](std::stop_token, Bot&, const Update& u) {
        if (u.update_id == 4) {
          while (RequestsFor(*server, "getUpdates").size() < 3) {
            std::this_thread::yield();
          }
          stop.request_stop();
          halt.request_stop();
          return;
        }
        handled.push_back(u.message->text);
      },
      options);
  ASSERT_TRUE(bot) << bot.error().text();
  const RunEnd end = (*bot)->Run(stop.get_token(), halt.get_token());

  EXPECT_EQ(handled, (std::vector<std::string>{"one", "two", "three"}));
  std::lock_guard lock(mu);
  ASSERT_GE(kept_at_poll.size(), 3u);
  EXPECT_EQ(kept_at_poll[0], (std::vector<int64_t>{}));
  EXPECT_EQ(kept_at_poll[1], (std::vector<int64_t>{1, 2}));
  // The poll with offset 3, answered, let go of updates 1 and 2, which the
  // keeping of its batch forgot.
  EXPECT_EQ(kept_at_poll[2], (std::vector<int64_t>{3, 4, 5}));
  const std::vector<MemoryStore::Row> rows = store.rows();
  ASSERT_EQ(rows.size(), 3u);
  const char* const texts[] = {"three", "four", "five"};
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].seq, i + 3);
    EXPECT_EQ(rows[i].update_id, static_cast<int64_t>(i + 3));
    EXPECT_EQ(rows[i].handled, i == 0);
    Result<Update> kept = DecodeKeptUpdate(rows[i].update_id, rows[i].body);
    ASSERT_TRUE(kept) << kept.error().text();
    EXPECT_EQ(kept->message->text, texts[i]);
    EXPECT_EQ(kept->message->chat.id, 5);
  }
  EXPECT_EQ(end.unhandled, 2u);
  EXPECT_EQ(end.kept, 2u);
  EXPECT_EQ(end.lost, 0u);
  const std::vector<HttpRequest> polls = RequestsFor(*server, "getUpdates");
  ASSERT_EQ(polls.size(), 4u);
  EXPECT_EQ(Field(polls[3], "offset"), "6");
  EXPECT_EQ(Field(polls[3], "timeout"), "0");
}

// What an earlier run kept unhandled is handled first, in the order taken;
// what it handled or kept is skipped when Telegram delivers it again, and
// no poll forgets it before one lets go of it.
TEST(BotStoreTest, HandlesWhatAnEarlierRunKeptFirstAndSkipsRedeliveries) {
  MemoryStore store({{1, 7, TextUpdate(7, "seven"), true},
                     {2, 8, TextUpdate(8, "eight"), false},
                     {3, 9, "not JSON", false},
                     {4, 10, TextUpdate(10, "ten"), false}});
  std::stop_source stop;
  auto server = StartServer([&](const HttpRequest& r) {
    if (MethodOf(r) == "getMe") return Ok(kMe);
    if (Field(r, "offset") == "1") {
      return Ok("[" + TextUpdate(7, "seven") + "," + TextUpdate(8, "eight") +
                "," + TextUpdate(10, "ten") + "," + TextUpdate(11, "eleven") +
                "," + TextUpdate(11, "eleven again") + "]");
    }
    return Hold(r);
  });
  Options options = TestOptions(*server);
  options.store = &store;
  std::vector<std::string> handled;
  StderrCapture log;
  Result<std::unique_ptr<Bot>> bot = Bot::New(
      kToken,
      [&](std::stop_token, Bot&, const Update& u) {
        handled.push_back(u.message->text);
        if (u.update_id == 11) stop.request_stop();
      },
      options);
  ASSERT_TRUE(bot) << bot.error().text();
  const RunEnd end = (*bot)->Run(stop.get_token(), {});
  const std::string err = log.Finish();

  EXPECT_EQ(handled, (std::vector<std::string>{"eight", "ten", "eleven"}));
  EXPECT_EQ(end.unhandled, 0u);
  EXPECT_NE(err.find("[TGBOT] [ERROR] error decode update 9, "),
            std::string::npos)
      << err;
  // The first poll let go of nothing, so the earlier run's updates stay.
  EXPECT_EQ(store.ids(), (std::vector<int64_t>{7, 8, 9, 10, 11}));
  for (const MemoryStore::Row& row : store.rows()) {
    EXPECT_TRUE(row.handled) << row.update_id;
  }
  EXPECT_EQ(store.rows().back().seq, 5u);
}

// A batch the store refuses is logged and served from memory: handled all
// the same, and left to Telegram by the last poll if a stop leaves it
// unhandled.
TEST(BotStoreTest, ABatchTheStoreRefusesIsServedFromMemory) {
  MemoryStore store;
  store.Refuse();
  std::stop_source stop;
  std::stop_source halt;
  std::atomic<int> polls{0};
  auto server = FiveThenHold([&](const HttpRequest&) { ++polls; });
  Options options = TestOptions(*server);
  options.store = &store;
  std::vector<int64_t> handled;
  StderrCapture log;
  Result<std::unique_ptr<Bot>> bot = Bot::New(
      kToken,
      [&](std::stop_token, Bot&, const Update& u) {
        handled.push_back(u.update_id);
        if (u.update_id != 2) return;
        while (polls.load() < 2) std::this_thread::yield();
        stop.request_stop();
        halt.request_stop();
      },
      options);
  ASSERT_TRUE(bot) << bot.error().text();
  const RunEnd end = (*bot)->Run(stop.get_token(), halt.get_token());
  const std::string err = log.Finish();

  EXPECT_EQ(handled, (std::vector<int64_t>{1, 2}));
  EXPECT_NE(err.find("ERROR failed to keep updates count=5 err=\"database or "
                     "disk is full\"\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(store.rows(), std::vector<MemoryStore::Row>{});
  EXPECT_EQ(end.unhandled, 4u);
  EXPECT_EQ(end.kept, 0u);
  EXPECT_EQ(end.lost, 4u);
  const std::vector<HttpRequest> got = RequestsFor(*server, "getUpdates");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(Field(got[2], "offset"), "2");
}

// With a spill limit, a worker held up does not stop the poller at the
// queue's capacity: it goes on keeping batches, up to the limit beyond the
// queue, and then waits, logging the bound once. Everything is handled in
// the order taken once the worker goes on.
TEST(BotStoreTest, WhileTheWorkerIsHeldUpUpdatesWaitInTheStore) {
  constexpr int64_t kBatch = 100;
  constexpr int64_t kTotal = 1400;
  constexpr size_t kLimit = 200;
  MemoryStore store;
  std::stop_source stop;
  auto server = StartServer([&](const HttpRequest& r) {
    if (MethodOf(r) == "getMe") return Ok(kMe);
    const std::string offset = Field(r, "offset");
    const int64_t first = offset == "<absent>" ? 1 : std::stoll(offset);
    if (first > kTotal) return Hold(r);
    std::string batch = "[";
    for (int64_t id = first; id < first + kBatch; ++id) {
      if (id > first) batch += ",";
      batch += TextUpdate(id, "t" + std::to_string(id));
    }
    return Ok(batch + "]");
  });
  Options options = TestOptions(*server);
  options.store = &store;
  options.spill_limit = kLimit;
  std::vector<int64_t> handled;
  size_t kept_while_held = 0;
  size_t polls_while_held = 0;
  StderrCapture log;
  Result<std::unique_ptr<Bot>> bot = Bot::New(
      kToken,
      [&](std::stop_token, Bot& b, const Update& u) {
        if (u.update_id == 1) {
          // One in hand, 1024 queued, the limit spilled: the batch that
          // holds the next one is kept, and the poller waits.
          // Until the poller has queued what it may and waits for room,
          // however slow the machine; then a while more, to see it wait.
          const auto limit =
              std::chrono::steady_clock::now() + std::chrono::seconds(60);
          while (b.Waiting() < 1 + 1024 + kLimit &&
                 std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(milliseconds(1));
          }
          std::this_thread::sleep_for(milliseconds(100));
          kept_while_held = store.rows().size();
          polls_while_held = RequestsFor(*server, "getUpdates").size();
          EXPECT_EQ(b.Waiting(), 1 + 1024 + kLimit);
        }
        EXPECT_EQ(u.message->text, "t" + std::to_string(u.update_id));
        handled.push_back(u.update_id);
        if (u.update_id == kTotal) stop.request_stop();
      },
      options);
  ASSERT_TRUE(bot) << bot.error().text();
  const RunEnd end = (*bot)->Run(stop.get_token(), {});
  const std::string err = log.Finish();

  ASSERT_EQ(handled.size(), static_cast<size_t>(kTotal));
  for (int64_t i = 0; i < kTotal; ++i) EXPECT_EQ(handled[i], i + 1);
  EXPECT_EQ(end.unhandled, 0u);
  EXPECT_EQ(kept_while_held, 1300u);
  EXPECT_EQ(polls_while_held, 13u);
  const std::string bound =
      "ERROR updates wait at the state file's bound; taking more waits for "
      "room count=200";
  const size_t at = err.find(bound);
  EXPECT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find(bound, at + 1), std::string::npos) << err;
}

// What an earlier run left beyond the queue's capacity is read back from
// the store one by one when its turn comes, in the order taken; a row the
// store no longer has is passed.
TEST(BotStoreTest, ABacklogBeyondTheQueueIsReadBackInOrder) {
  constexpr int64_t kKept = 1500;
  std::vector<MemoryStore::Row> rows;
  for (int64_t id = 1; id <= kKept; ++id) {
    if (id == 1200) continue;  // a batch that a failed keep left out
    rows.push_back({static_cast<uint64_t>(id), id + 100,
                    TextUpdate(id + 100, "t" + std::to_string(id + 100)),
                    false});
  }
  MemoryStore store(std::move(rows));
  std::stop_source stop;
  auto server = StartServer([&](const HttpRequest& r) {
    if (MethodOf(r) == "getMe") return Ok(kMe);
    return Hold(r);
  });
  Options options = TestOptions(*server);
  options.store = &store;
  options.spill_limit = 100000;
  std::vector<int64_t> handled;
  Result<std::unique_ptr<Bot>> bot = Bot::New(
      kToken,
      [&](std::stop_token, Bot&, const Update& u) {
        EXPECT_EQ(u.message->text, "t" + std::to_string(u.update_id));
        handled.push_back(u.update_id);
        if (u.update_id == kKept + 100) stop.request_stop();
      },
      options);
  ASSERT_TRUE(bot) << bot.error().text();
  const RunEnd end = (*bot)->Run(stop.get_token(), {});
  EXPECT_EQ(end.unhandled, 0u);
  std::vector<int64_t> want;
  for (int64_t id = 1; id <= kKept; ++id) {
    if (id != 1200) want.push_back(id + 100);
  }
  EXPECT_EQ(handled, want);
  for (const MemoryStore::Row& row : store.rows()) {
    EXPECT_TRUE(row.handled) << row.update_id;
  }
}

}  // namespace
}  // namespace tarnwick::telegram
