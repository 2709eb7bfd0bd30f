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
  Outage::Clock::time_point now{};
  Outage outage({}, {.sleep =
                         [&](milliseconds d, std::stop_token) {
                           waits.push_back(d);
                           now += d;
                         },
                     .now = [&] { return now; }});
  Hold first(outage, *bot_, 5, {});
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(first.Wait("unavailable", "tok"));
  Hold second(outage, *bot_, 6, {});
  ASSERT_TRUE(second.Wait("unavailable", "tok"));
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
  ASSERT_TRUE(again.Wait("unavailable", "tok"));
  EXPECT_EQ(waits, (std::vector<milliseconds>{seconds(1)}));
  EXPECT_EQ(Told(), (std::vector<std::string>{"5", "6", "5"}));
  EXPECT_FALSE(again.left());
}

// The run's stop, or the halt, ends a wait and leaves the update: before
// the wait, nothing is sent; during it, the wait ends early.
TEST_F(OutageTest, AStopLeavesTheUpdate) {
  std::stop_source run;
  std::stop_source halt;
  Outage outage(run.get_token(),
                {.sleep = [&](milliseconds, std::stop_token stop) {
                  halt.request_stop();
                  EXPECT_TRUE(stop.stop_requested());
                }});
  Hold cut(outage, *bot_, 5, halt.get_token());
  EXPECT_FALSE(cut.Wait("unavailable", "tok"));
  EXPECT_TRUE(cut.left());

  run.request_stop();
  Hold stopped(outage, *bot_, 7, {});
  EXPECT_FALSE(stopped.Wait("unavailable", "tok"));
  EXPECT_TRUE(stopped.left());
  EXPECT_EQ(Told(), (std::vector<std::string>{"5"}));
}

// A text message update from chat `chat`.
telegram::Update TextIn(int64_t chat) {
  telegram::Update update;
  update.message.emplace();
  update.message->chat.id = chat;
  return update;
}

// A server that answers the probe refuses only this update: it is tried
// again for 30 s (1 s, 2 s, 4 s...), then fails, with nobody told and no
// outage; an outage on ends when the probe is answered.
TEST_F(OutageTest, ARefusalByAServerThatAnswersIsTheUpdatesOwn) {
  Outage::Clock::time_point now{};
  bool answers = false;
  std::vector<milliseconds> waits;
  Outage outage({}, {.probe =
                         [&](const std::string& token, std::stop_token) {
                           EXPECT_EQ(token, "tok");
                           return answers;
                         },
                     .sleep =
                         [&](milliseconds d, std::stop_token) {
                           waits.push_back(d);
                           now += d;
                         },
                     .now = [&] { return now; }});
  Hold down(outage, *bot_, 5, {});
  ASSERT_TRUE(down.Wait("unavailable", "tok"));
  EXPECT_TRUE(outage.active());
  answers = true;
  Hold refused(outage, *bot_, 6, {});
  int tries = 0;
  while (refused.Wait("busy", "tok")) ++tries;
  EXPECT_FALSE(refused.left());
  EXPECT_FALSE(outage.active());
  EXPECT_EQ(tries, 5);
  EXPECT_EQ(waits,
            (std::vector<milliseconds>{seconds(1), seconds(1), seconds(2),
                                       seconds(4), seconds(8), seconds(16)}));
  EXPECT_EQ(Told(), (std::vector<std::string>{"5"}));
}

// During an outage, a chat is told as soon as an update of its is taken,
// cutting the worker's wait short, and once only; outside an outage,
// nobody is.
TEST_F(OutageTest, EveryChatThatWaitsIsToldOnce) {
  int sleeps = 0;
  Outage* outage_ptr = nullptr;
  Outage outage({}, {.sleep = [&](milliseconds, std::stop_token woken) {
                  if (++sleeps == 1) {
                    outage_ptr->Taken(TextIn(7));
                    EXPECT_TRUE(woken.stop_requested());
                  }
                }});
  outage_ptr = &outage;
  outage.Taken(TextIn(9));
  Hold held(outage, *bot_, 5, {});
  ASSERT_TRUE(held.Wait("unavailable", "tok"));
  EXPECT_EQ(sleeps, 2);
  outage.Taken(TextIn(7));
  outage.Taken(TextIn(5));
  ASSERT_TRUE(held.Wait("unavailable", "tok"));
  EXPECT_EQ(Told(), (std::vector<std::string>{"5", "7"}));
}

}  // namespace
}  // namespace tarnwick::handlers
