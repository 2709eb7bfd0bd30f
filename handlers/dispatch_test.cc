#include "handlers/dispatch.h"

#include <gtest/gtest.h>

#include <map>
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

// The dispatcher in process, with every option off and with Markdown,
// edits and comments on, against a real note server and Bot API on loopback;
// each answer held to the handling rule's model and to the case's own.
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
                              .edits = on,
                              .comments = on,
                              .markdown = on});
    }
  }

  // What one handling did.
  struct Outcome {
    std::vector<std::string> answers;
    std::vector<FakeNoteServer::Call> calls;
    std::vector<model::SentMessage> sent;
  };
  Outcome Handle(bool on, const telegram::Update& update) {
    dispatchers_[on].Handle({}, *bot_, update);
    Outcome outcome{.answers = {}, .calls = notes_->TakeCalls(), .sent = {}};
    outcome.sent = bot_api_.TakeTraffic().replies;
    for (const model::SentMessage& sent : outcome.sent) {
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
      EXPECT_EQ(
          model_.Check(*update.message, {.markdown = on, .comments = on},
                       model_records_[on], outcome.calls, outcome.sent[0]),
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

// Replies in a group with comments on: to a memo's message, to the bot's
// answer to it, to a comment or its answer, each a comment on the memo at
// the thread's root with the sender's own token; replies to another's memo,
// to a message never recorded, a start command and an empty text are what
// they would be without comments; a root the server no longer has makes a
// memo and forgets the record; an edit of a comment updates the comment.
// With comments off every reply is a memo.
TEST_F(DispatchTest, RepliesBecomeCommentsOnTheirThreadsMemo) {
  constexpr int64_t kGroup = -50;
  // A message of the conversation; `to` is the message replied to, or the
  // bot's answer to it when `to_answer`.
  struct Case {
    const char* name;
    int64_t from;
    int64_t id;
    std::string text;
    int64_t to = 0;
    bool to_answer = false;
    std::string answer = "Memo created with memos/";  // what it starts with
    int64_t root = 0;  // the message whose memo is commented on
  };
  const std::string kAdded = "Comment added to memos/";
  const Case cases[] = {
      {"alice binds", 5, 1, "/start tok-a", 0, false, "Hello Alice!"},
      {"bob binds", 6, 2, "/start tok b", 0, false, "Hello Bob!"},
      {"a memo", 5, 3, "root"},
      {"a reply to it", 5, 4, "first", 3, false, kAdded, 3},
      {"a reply to the bot's answer", 5, 5, "second", 3, true, kAdded, 3},
      {"a reply to the comment", 5, 6, "third", 4, false, kAdded, 3},
      {"a reply to the comment's answer", 5, 7, "fourth", 4, true, kAdded, 3},
      {"another user's reply", 6, 8, "bob's own", 3},
      {"a reply to a message never seen", 5, 9, "unknown", 999},
      {"a start command as a reply", 5, 10, "/start tok-a", 3, false,
       "Hello Alice!"},
      {"an empty reply", 5, 11, "", 3, false, "Please input memo content"},
  };
  std::map<int64_t, std::string> memo_of;  // message ID -> memo it made
  std::map<int64_t, int64_t> answer_of;    // message ID -> the bot's answer
  const auto say = [&](bool on, const Case& c) {
    telegram::Update update;
    update.message = From(c.from, c.id, c.text);
    update.message->chat.id = kGroup;
    if (c.to != 0) {
      update.message->reply_to = c.to_answer ? answer_of.at(c.to) : c.to;
    }
    Outcome outcome = Handle(on, update);
    EXPECT_EQ(outcome.answers.size(), 1u);
    if (outcome.sent.empty()) return outcome;
    if (on) answer_of[c.id] = outcome.sent[0].message_id;
    EXPECT_EQ(model_.Check(*update.message, {.markdown = on, .comments = on},
                           model_records_[on], outcome.calls, outcome.sent[0]),
              "");
    return outcome;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = say(true, c);
    ASSERT_EQ(outcome.answers.size(), 1u);
    const bool comment = c.root != 0;
    EXPECT_TRUE(outcome.answers[0].starts_with(c.answer)) << outcome.answers[0];
    if (!outcome.calls.empty() && !outcome.calls[0].memo.empty()) {
      const FakeNoteServer::Call& call = outcome.calls[0];
      memo_of[c.id] = call.memo;
      if (comment) {
        EXPECT_EQ(call.method, model::kCreateMemoComment);
        EXPECT_EQ(call.parent, memo_of.at(c.root));
      }
      EXPECT_EQ(model::Authorization(call),
                c.from == 5 ? "Bearer tok-a" : "Bearer tok b");
    }
    // Without comments, a reply is a memo of its own.
    const Outcome off = say(false, c);
    ASSERT_EQ(off.answers.size(), 1u);
    EXPECT_TRUE(off.answers[0].starts_with(comment ? "Memo created with memos/"
                                                   : c.answer));
  }

  // An edit of a reply that became a comment updates the comment.
  telegram::Update edit;
  edit.edited_message = From(5, 4, "first, edited");
  edit.edited_message->chat.id = kGroup;
  const Outcome edited = Handle(true, edit);
  EXPECT_EQ(edited.answers,
            std::vector<std::string>{"Comment updated: " + memo_of.at(4)});
  ASSERT_EQ(edited.calls.size(), 1u);
  EXPECT_EQ(edited.calls[0].method, model::kUpdateMemo);
  EXPECT_EQ(edited.calls[0].memo, memo_of.at(4));

  // The root memo deleted on the server: the reply becomes a memo, and the
  // next reply to that message makes no comment call at all.
  notes_->DropMemo(memo_of.at(3));
  const Outcome gone = say(true, {"a reply to a gone memo", 5, 12, "late", 3});
  ASSERT_EQ(gone.calls.size(), 2u);
  EXPECT_EQ(gone.calls[0].method, model::kCreateMemoComment);
  EXPECT_EQ(gone.calls[1].method, model::kCreateMemo);
  const Outcome after = say(true, {"and again", 5, 13, "later", 3});
  ASSERT_EQ(after.calls.size(), 1u);
  EXPECT_EQ(after.calls[0].method, model::kCreateMemo);
  // A reply to the comment still joins the thread, and meets the same end.
  const Outcome via = say(true, {"via the comment", 5, 14, "last", 4});
  ASSERT_EQ(via.calls.size(), 2u);
  EXPECT_EQ(via.calls[0].parent, memo_of.at(3));

  // A comment the server refuses is answered so.
  notes_->SetFaultHook(
      [](const FakeNoteServer::Call& call) -> std::optional<grpc::Status> {
        if (call.method != model::kCreateMemoComment) return std::nullopt;
        return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no");
      });
  const Outcome refused = say(true, {"a refused comment", 5, 15, "no", 12,
                                     false, "Failed to add comment"});
  EXPECT_EQ(refused.answers, std::vector<std::string>{"Failed to add comment"});
  EXPECT_EQ(refused.calls.size(), 1u);
  notes_->SetFaultHook({});
}

}  // namespace
}  // namespace tarnwick::handlers
