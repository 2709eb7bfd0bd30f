#include "handlers/dispatch.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "grpcconn/channel.h"
#include "tests/fakes/fake_note_server.h"
#include "tests/fakes/http_server.h"
#include "tests/model/bot_api.h"
#include "tests/model/handling.h"

namespace tarnwick::handlers {
namespace {

using fakes::FakeNoteServer;
using model::Handling;

constexpr char kBotToken[] = "4242:dispatch-bot-token";

// The dispatcher in process, with every option off and with Markdown and
// edits on, against a real note server and Bot API on loopback; each
// answer held to the handling rule's model and to the case's own.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<FakeNoteServer>> notes =
        FakeNoteServer::Start(model::Tokens());
    ASSERT_TRUE(notes) << notes.error().text();
    notes_ = std::move(*notes);
    Result<std::unique_ptr<fakes::HttpServer>> api = fakes::HttpServer::Start(
        [this](const fakes::HttpRequest& r) { return bot_api_.Handle(r); });
    ASSERT_TRUE(api) << api.error().text();
    api_ = std::move(*api);
    Result<std::shared_ptr<grpc::Channel>> channel =
        grpcconn::OpenChannel(notes_->address(), proxy::Environment{});
    ASSERT_TRUE(channel) << channel.error().text();
    auth_.emplace(*channel);
    memos_.emplace(*channel);
    telegram::Options options;
    options.base_url = api_->url();
    Result<std::unique_ptr<telegram::Bot>> bot = telegram::Bot::New(
        kBotToken,
        [](std::stop_token, telegram::Bot&, const telegram::Update&) {},
        std::move(options));
    ASSERT_TRUE(bot) << bot.error().text();
    bot_ = std::move(*bot);
    bot_api_.TakeTraffic();
    for (bool on : {false, true}) {
      dispatchers_.emplace_back(
          Dispatcher::Options{.auth = *auth_,
                              .memos = *memos_,
                              .bindings = &bindings_[on],
                              .records = on ? &records_ : nullptr,
                              .markdown = on});
    }
  }

  // What one handling did.
  struct Outcome {
    std::vector<std::string> answers;
    std::vector<FakeNoteServer::Call> calls;
  };
  Outcome Handle(bool on, const telegram::Update& update) {
    dispatchers_[on].Handle({}, *bot_, update);
    Outcome outcome{.answers = {}, .calls = notes_->TakeCalls()};
    for (const model::SentMessage& sent : bot_api_.TakeTraffic().replies) {
      EXPECT_EQ(
          sent.chat_id,
          std::to_string(update.message ? update.message->chat.id
                                        : update.edited_message->chat.id));
      outcome.answers.push_back(sent.text);
    }
    return outcome;
  }

  model::BotApi bot_api_{kBotToken};
  std::unique_ptr<FakeNoteServer> notes_;
  std::unique_ptr<fakes::HttpServer> api_;
  std::optional<apiclient::AuthServiceClient> auth_;
  std::optional<apiclient::MemoServiceClient> memos_;
  std::unique_ptr<telegram::Bot> bot_;
  state::Bindings bindings_[2];
  state::MemoRecords memo_records_;
  logging::Repeats record_failures_{"failed to save memo record",
                                    "memo records saved again"};
  Records records_{memo_records_, record_failures_};
  std::vector<Dispatcher> dispatchers_;
  Handling model_;
  Handling::Records model_records_[2];
};

telegram::Message From(int64_t user, int64_t message_id, std::string text) {
  telegram::Message message;
  message.message_id = message_id;
  message.from.emplace().id = user;
  message.chat.id = user;
  message.text = std::move(text);
  return message;
}

// A conversation, each message answered once as the rule and the case
// say, by each dispatcher.
TEST_F(DispatchTest, EachMessageIsAnsweredOnceAsTheRuleSays) {
  struct Case {
    const char* name;
    int64_t from;
    std::string text;
    std::string answer;  // or, ending in '/', what it starts with
  };
  const Case cases[] = {
      {"an unbound sender", 7, "hello",
       "Please start the bot with /start <access_token>"},
      {"a token the server refuses", 7, "/start nope", "Invalid access token"},
      {"a token no metadata can carry", 7, "/start tok\na",
       "Invalid access token"},
      {"a token the server accepts", 7, "/start tok-a", "Hello Alice!"},
      {"a user without a nickname", 8, "/start tok-nameless", "Hello !"},
      {"a message without text", 7, "", "Please input memo content"},
      {"a text", 7, "buy *milk*", "Memo created with memos/"},
      {"a start command without its space", 7, "/start",
       "Memo created with memos/"},
      {"a binding replaced", 7, "/start tok b", "Hello Bob!"},
      {"a text with the new token", 7, "note", "Memo created with memos/"},
      {"a token refused after a binding", 7, "/start nope",
       "Invalid access token"},
      {"the binding still in force", 7, "still Bob",
       "Memo created with memos/"},
  };
  int64_t message_id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++message_id;
    for (bool on : {false, true}) {
      telegram::Update update;
      update.message = From(c.from, message_id, c.text);
      const Outcome outcome = Handle(on, update);
      ASSERT_EQ(outcome.answers.size(), 1u);
      const std::string& answer = outcome.answers[0];
      if (c.answer.ends_with('/')) {
        EXPECT_TRUE(answer.starts_with(c.answer)) << answer;
      } else {
        EXPECT_EQ(answer, c.answer);
      }
      EXPECT_EQ(model_.Check(*update.message, on, model_records_[on],
                             outcome.calls, answer),
                "");
    }
  }
}

// An edit of a message that made a memo updates it with edits on, and is
// answered; with them off, or for updates that carry no message with a
// sender, nothing is called and nothing answered.
TEST_F(DispatchTest, EditsAndUpdatesWithoutASender) {
  for (bool on : {false, true}) {
    telegram::Update bind;
    bind.message = From(5, 1, "/start tok-a");
    ASSERT_EQ(Handle(on, bind).answers,
              std::vector<std::string>{"Hello Alice!"});
    telegram::Update text;
    text.message = From(5, 2, "first");
    const Outcome made = Handle(on, text);
    ASSERT_EQ(made.calls.size(), 1u);
    const std::string memo = made.calls[0].memo;

    telegram::Update edit;
    edit.edited_message = From(5, 2, "second");
    const Outcome edited = Handle(on, edit);
    if (on) {
      EXPECT_EQ(edited.answers,
                std::vector<std::string>{"Memo updated: " + memo});
      ASSERT_EQ(edited.calls.size(), 1u);
      EXPECT_EQ(edited.calls[0].method, model::kUpdateMemo);
      EXPECT_EQ(edited.calls[0].content, "second");
    } else {
      EXPECT_TRUE(edited.answers.empty());
      EXPECT_TRUE(edited.calls.empty());
    }

    telegram::Update anonymous;
    anonymous.message = From(5, 3, "who?");
    anonymous.message->from.reset();
    telegram::Update nothing;
    for (const telegram::Update& update : {anonymous, nothing}) {
      const Outcome outcome = Handle(on, update);
      EXPECT_TRUE(outcome.answers.empty());
      EXPECT_TRUE(outcome.calls.empty());
    }
  }
}

}  // namespace
}  // namespace tarnwick::handlers
