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

// A Bot API that knows the bot and takes every message.
std::unique_ptr<fakes::HttpServer> StartTelegram() {
  Result<std::unique_ptr<fakes::HttpServer>> server =
      fakes::HttpServer::Start([](const HttpRequest& request) {
        HttpResponse response;
        response.body =
            request.target.ends_with("/getMe")
                ? R"({"ok":true,"result":{"id":1,"is_bot":true,"first_name":"m"}})"
                : R"({"ok":true,"result":{}})";
        return response;
      });
  EXPECT_TRUE(server) << server.error().text();
  return server ? std::move(*server) : nullptr;
}

// Appends the chats that messages went to, in order, to `chats`.
void AppendTold(const fakes::HttpServer& server,
                std::vector<std::string>& chats) {
  for (const HttpRequest& r : server.requests()) {
    if (!r.target.ends_with("/sendMessage")) continue;
    Result<std::vector<fakes::FormPart>> parts =
        fakes::ParseMultipart(r.Header("Content-Type").value_or(""), r.body);
    ASSERT_TRUE(parts) << parts.error().text();
    std::string chat, text;
    for (const fakes::FormPart& part : *parts) {
      if (part.name == "chat_id") chat = part.value;
      if (part.name == "text") text = part.value;
    }
    EXPECT_EQ(text, kHeldNotice);
    chats.push_back(chat);
  }
}

std::vector<std::string> Told(const fakes::HttpServer& server) {
  std::vector<std::string> chats;
  AppendTold(server, chats);
  return chats;
}

// The waits double from 1 s up to a minute, then stay there; each chat is
// told once per outage, and an answer ends the outage, so that the next
// begins again from 1 s and tells again.
TEST(OutageTest, WaitsDoubleToAMinuteAndTellEachChatOncePerOutage) {
  std::unique_ptr<fakes::HttpServer> telegram = StartTelegram();
  telegram::Options options;
  options.base_url = telegram->url();
  Result<std::unique_ptr<telegram::Bot>> bot = telegram::Bot::New(
      "1:t", [](std::stop_token, telegram::Bot&, const telegram::Update&) {},
      options);
  ASSERT_TRUE(bot) << bot.error().text();
  std::vector<milliseconds> waits;
  Outage outage({},
                [&](milliseconds d, std::stop_token) { waits.push_back(d); });
  Hold first(outage, **bot, 5, {});
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(first.Wait("unavailable"));
  Hold second(outage, **bot, 6, {});
  ASSERT_TRUE(second.Wait("unavailable"));
  EXPECT_TRUE(outage.active());
  EXPECT_EQ(waits, (std::vector<milliseconds>{
                       seconds(1), seconds(2), seconds(4), seconds(8),
                       seconds(16), seconds(32), seconds(60), seconds(60),
                       seconds(60), seconds(60)}));
  EXPECT_EQ(Told(*telegram), (std::vector<std::string>{"5", "6"}));

  second.Answered();
  EXPECT_FALSE(outage.active());
  waits.clear();
  Hold again(outage, **bot, 5, {});
  ASSERT_TRUE(again.Wait("unavailable"));
  EXPECT_EQ(waits, (std::vector<milliseconds>{seconds(1)}));
  EXPECT_EQ(Told(*telegram), (std::vector<std::string>{"5", "6", "5"}));
  EXPECT_FALSE(again.left());
}

// The run's stop, or the halt, ends a wait and leaves the update: before
// the wait, nothing is sent; during it, the wait ends early.
TEST(OutageTest, AStopLeavesTheUpdate) {
  std::unique_ptr<fakes::HttpServer> telegram = StartTelegram();
  telegram::Options options;
  options.base_url = telegram->url();
  Result<std::unique_ptr<telegram::Bot>> bot = telegram::Bot::New(
      "1:t", [](std::stop_token, telegram::Bot&, const telegram::Update&) {},
      options);
  ASSERT_TRUE(bot) << bot.error().text();
  std::stop_source run;
  std::stop_source halt;
  Outage outage(run.get_token(), [&](milliseconds, std::stop_token stop) {
    halt.request_stop();
    EXPECT_TRUE(stop.stop_requested());
  });
  Hold cut(outage, **bot, 5, halt.get_token());
  EXPECT_FALSE(cut.Wait("unavailable"));
  EXPECT_TRUE(cut.left());

  run.request_stop();
  Hold stopped(outage, **bot, 7, {});
  EXPECT_FALSE(stopped.Wait("unavailable"));
  EXPECT_TRUE(stopped.left());
  EXPECT_EQ(Told(*telegram), (std::vector<std::string>{"5"}));
}

}  // namespace
}  // namespace tarnwick::handlers
