#include "handlers/outage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/fakes/http_server.h"
#include "tests/fakes/multipart.h"

namespace tarnwick::handlers {
namespace {

using fakes::HttpRequest;
using fakes::HttpResponse;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A bot on a Bot API that knows it and takes every message.
class OutageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<fakes::HttpServer>> server =
        fakes::HttpServer::Start([](const HttpRequest& request) {
          HttpResponse response;
          response.body =
              request.target.ends_with("/getMe")
                  ? R"({"ok":true,"result":{"id":1,"is_bot":true,"first_name":"m"}})"
                  : R"({"ok":true,"result":{}})";
          return response;
        });
    ASSERT_TRUE(server) << server.error().text();
    telegram_ = std::move(*server);
    telegram::Options options;
    options.base_url = telegram_->url();
    Result<std::unique_ptr<telegram::Bot>> bot = telegram::Bot::New(
        "1:t", [](std::stop_token, telegram::Bot&, const telegram::Update&) {},
        options);
    ASSERT_TRUE(bot) << bot.error().text();
    bot_ = std::move(*bot);
  }

  // The chats that messages went to, in order; each message is the notice.
  std::vector<std::string> Told() const {
    std::vector<std::string> chats;
    for (const HttpRequest& r : telegram_->requests()) {
      if (!r.target.ends_with("/sendMessage")) continue;
      Result<std::vector<fakes::FormPart>> parts =
          fakes::ParseMultipart(r.Header("Content-Type").value_or(""), r.body);
      EXPECT_TRUE(parts) << parts.error().text();
      if (!parts) continue;
      std::string chat, text;
      for (const fakes::FormPart& part : *parts) {
        if (part.name == "chat_id") chat = part.value;
        if (part.name == "text") text = part.value;
      }
      EXPECT_EQ(text, kHeldNotice);
      chats.push_back(chat);
    }
    return chats;
  }

  std::unique_ptr<fakes::HttpServer> telegram_;
  std::unique_ptr<telegram::Bot> bot_;
};

// The waits double from 1 s up to a minute, then stay there; each chat is
// told once per outage, and an answer ends the outage, so that the next
// begins again from 1 s and tells again.
TEST_F(OutageTest, WaitsDoubleToAMinuteAndTellEachChatOncePerOutage) {
  std::vector<milliseconds> waits;
  Outage outage({},
                [&](milliseconds d, std::stop_token) { waits.push_back(d); });
  Hold first(outage, *bot_, 5, {});
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(first.Wait("unavailable"));
  Hold second(outage, *bot_, 6, {});
  ASSERT_TRUE(second.Wait("unavailable"));
  EXPECT_TRUE(outage.active());
  EXPECT_EQ(waits, (std::vector<milliseconds>{
                       seconds(1), seconds(2), seconds(4), seconds(8),
                       seconds(16), seconds(32), seconds(60), seconds(60),
                       seconds(60), seconds(60)}));
  EXPECT_EQ(Told(), (std::vector<std::string>{"5", "6"}));

  second.Answered();
  EXPECT_FALSE(outage.active());
  waits.clear();
  Hold again(outage, *bot_, 5, {});
  ASSERT_TRUE(again.Wait("unavailable"));
  EXPECT_EQ(waits, (std::vector<milliseconds>{seconds(1)}));
  EXPECT_EQ(Told(), (std::vector<std::string>{"5", "6", "5"}));
  EXPECT_FALSE(again.left());
}

// The run's stop, or the halt, ends a wait and leaves the update: before
// the wait, nothing is sent; during it, the wait ends early.
TEST_F(OutageTest, AStopLeavesTheUpdate) {
  std::stop_source run;
  std::stop_source halt;
  Outage outage(run.get_token(), [&](milliseconds, std::stop_token stop) {
    halt.request_stop();
    EXPECT_TRUE(stop.stop_requested());
  });
  Hold cut(outage, *bot_, 5, halt.get_token());
  EXPECT_FALSE(cut.Wait("unavailable"));
  EXPECT_TRUE(cut.left());

  run.request_stop();
  Hold stopped(outage, *bot_, 7, {});
  EXPECT_FALSE(stopped.Wait("unavailable"));
  EXPECT_TRUE(stopped.left());
  EXPECT_EQ(Told(), (std::vector<std::string>{"5"}));
}

}  // namespace
}  // namespace tarnwick::handlers
