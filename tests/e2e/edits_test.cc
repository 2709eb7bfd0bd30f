// The real bot with MARKDOWN, EDITS and COMMENTS: formatted and forwarded
// messages saved as Markdown, edits that update their memo, replies that
// become comments, what is left alone, and the records kept across a
// restart in a BINDINGS_DB file. With both off
// every message is saved and answered as before.

#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/v1/memo_service.pb.h"
#include "state/test_files.h"
#include "tests/e2e/end_to_end.h"
#include "tests/e2e/messages.h"

namespace tarnwick::e2e {
namespace {

using nlohmann::json;
using state::testing::RawSql;
using state::testing::TempDir;

constexpr char kUnbound[] = "Please start the bot with /start <access_token>";
constexpr char kUpdateMemo[] = "/velnor.api.v1.MemoService/UpdateMemo";
constexpr char kCreateMemo[] = "/velnor.api.v1.MemoService/CreateMemo";
// A user nobody bound, whose message marks that the bot got this far.
constexpr int64_t kStranger = 99;

using messages::Entity;
using messages::Media;
using messages::Photo;
using messages::Text;

class MarkdownEditsTest : public EndToEndTest {
 protected:
  // A bot with these extra .env lines.
  BotProcess& Serve(std::string lines) {
    BotProcess& bot = StartBot(
        {.dotenv = DotEnv(notes_->address()) + lines, .env = Environment()});
    EXPECT_TRUE(bot.WaitForStderr(kStarted)) << bot.Stderr();
    return bot;
  }

  // Ends `bot` as a service manager does, and gives the next bot a Telegram
  // that no longer holds the updates already confirmed.
  void Stop(BotProcess& bot) {
    kill(bot.pid(), SIGTERM);
    EXPECT_EQ(bot.WaitEndSignal(seconds(10)), SIGTERM);
    NewTelegram();
  }

  // A fresh fake Telegram in place of the one a stopped bot used, going on
  // with its update IDs.
  void NewTelegram() {
    auto telegram =
        FakeTelegram::Start(kBotToken, *ca_, telegram_->next_update_id());
    ASSERT_TRUE(telegram) << telegram.error().text();
    telegram_ = std::move(*telegram);
  }

  // Sends an update of `kind` ("message", "edited_message") and returns the
  // reply it got, or "<no reply>" if the stranger's message that follows it
  // was answered first.
  std::string Send(std::string_view kind, json message) {
    const size_t before = telegram_->replies().size();
    telegram_->AddUpdate({{std::string(kind), std::move(message)}});
    telegram_->AddText(kStranger, kStranger, "marker");
    if (!telegram_->WaitForReplies(before + 1, seconds(20))) return "<lost>";
    const std::string first = telegram_->replies()[before].text;
    if (first == kUnbound) return "<no reply>";
    EXPECT_TRUE(telegram_->WaitForReplies(before + 2, seconds(20)));
    EXPECT_EQ(telegram_->replies().back().text, kUnbound);
    return first;
  }

  std::vector<FakeNoteServer::Call> CallsOf(std::string_view method) const {
    std::vector<FakeNoteServer::Call> out;
    for (const FakeNoteServer::Call& call : notes_->calls()) {
      if (call.method == method) out.push_back(call);
    }
    return out;
  }
};

// What a formatted, linked or forwarded message saves: its Markdown with
// MARKDOWN on, its plain text as before with it off (the default).
TEST_F(MarkdownEditsTest, FormattedMessagesAreSavedAsMarkdownOnlyWhenOn) {
  struct Case {
    std::string name;
    json message;
    std::string markdown;
  };
  json link = Text(11, 0, "see this article",
                   {{{"type", "text_link"},
                     {"offset", 0},
                     {"length", 16},
                     {"url", "https://example.com/a?b=1"}}});
  json forward = Text(11, 0, "hi there", {Entity("italic", 3, 5)});
  forward["forward_origin"] = {{"type", "user"},
                               {"date", 0},
                               {"sender_user",
                                {{"id", 5},
                                 {"is_bot", false},
                                 {"first_name", "Bo"},
                                 {"last_name", "Li"},
                                 {"username", "boli"}}}};
  const std::vector<Case> cases = {
      {"bold", Text(11, 0, "Hello world", {Entity("bold", 6, 5)}),
       "Hello **world**"},
      {"link", link, "[see this article](https://example.com/a?b=1)"},
      {"forward", forward,
       "Forwarded from [Bo Li](https://t.me/boli)\n\nhi _there_"},
      // The emoji counts two UTF-16 code units.
      {"emoji", Text(11, 0, "\xF0\x9F\x98\x80 bold", {Entity("bold", 3, 4)}),
       "\xF0\x9F\x98\x80 **bold**"},
      {"bold ending in a blank",
       Text(11, 0, "be bold now", {Entity("bold", 3, 5)}), "be **bold** now"},
      {"plain text with markers", Text(11, 0, "*as* typed [x](y)"),
       "*as* typed [x](y)"},
      // What a hostile client sends: entities out of range and crossing
      // another are left plain; the rest of the text is kept.
      {"out of range",
       Text(11, 0, "keep *me* whole",
            {Entity("bold", -4, 6),
             Entity("italic", 5, 1000),
             {{"type", "bold"}, {"offset", "x"}, {"length", 2}}}),
       "keep *me* whole"},
      {"crossing",
       Text(11, 0, "crossing here",
            {Entity("bold", 0, 6), Entity("italic", 3, 6)}),
       "**crossi**ng here"},
  };
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "MARKDOWN=true" : "default");
    BotProcess& bot = Serve(on ? "MARKDOWN=true\n" : "");
    ASSERT_EQ(Say(11, "/start tok-alice"), "Hello Alice!");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const size_t created = CallsOf(kCreateMemo).size();
      json message = c.message;
      message["message_id"] = static_cast<int64_t>(created + 10);
      EXPECT_EQ(Send("message", message).rfind("Memo created with ", 0), 0u);
      std::vector<FakeNoteServer::Call> calls = CallsOf(kCreateMemo);
      ASSERT_EQ(calls.size(), created + 1);
      EXPECT_EQ(calls.back().content,
                on ? c.markdown : c.message["text"].get<std::string>());
    }
    Stop(bot);
  }
}

// An edit of a saved text updates its memo with the content mask; every
// edit that is not one makes no call and gets no reply.
TEST_F(MarkdownEditsTest, AnEditOfASavedTextUpdatesItsMemo) {
  Serve("EDITS=true\nMARKDOWN=true\n");
  ASSERT_EQ(Say(11, "/start tok-alice"), "Hello Alice!");
  ASSERT_EQ(Say(22, "/start tok bob"), "Hello Bob!");
  ASSERT_EQ(Send("message", Text(11, 100, "frist draft")),
            "Memo created with memos/1");
  ASSERT_EQ(Send("message", Text(11, 101, "another")),
            "Memo created with memos/2");

  EXPECT_EQ(Send("edited_message", Text(11, 100, "first draft")),
            "Memo updated: memos/1");
  std::vector<FakeNoteServer::Call> updates = CallsOf(kUpdateMemo);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].memo, "memos/1");
  EXPECT_EQ(updates[0].content, "first draft");
  EXPECT_EQ(updates[0].update_mask, std::vector<std::string>{"content"});
  EXPECT_EQ(updates[0].metadata.find("authorization")->second,
            "Bearer tok-alice");

  // The new entities are rendered as a new memo's would be.
  EXPECT_EQ(Send("edited_message",
                 Text(11, 100, "first draft", {Entity("bold", 0, 5)})),
            "Memo updated: memos/1");
  ASSERT_EQ(CallsOf(kUpdateMemo).size(), 2u);
  EXPECT_EQ(CallsOf(kUpdateMemo).back().content, "**first** draft");

  struct Case {
    std::string name;
    json edit;
  };
  json elsewhere = Text(11, 100, "other chat");
  elsewhere["chat"]["id"] = 12345;
  // Another bound user's edit of Alice's message, in her chat.
  json hijacked = Text(22, 100, "hijacked");
  hijacked["chat"]["id"] = 11;
  json senderless = Text(11, 100, "nobody");
  senderless.erase("from");
  const std::vector<Case> nothing = {
      {"unchanged", Text(11, 100, "first draft", {Entity("bold", 0, 5)})},
      {"other sender", hijacked},
      {"unknown message", Text(11, 555, "never saved")},
      {"same ID in another chat", elsewhere},
      {"no sender", senderless},
      {"a /start", Text(11, 1, "/start tok-alice-2")},
      {"a saved text edited into a /start", Text(11, 100, "/start tok-x")},
  };
  for (const Case& c : nothing) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Send("edited_message", c.edit), "<no reply>");
  }
  EXPECT_EQ(CallsOf(kUpdateMemo).size(), 2u);

  // A failed update is logged and answered; the content stays as it was
  // saved, so the same edit again is applied.
  notes_->SetFaultHook(
      [](const FakeNoteServer::Call& call) -> std::optional<grpc::Status> {
        if (call.method != kUpdateMemo) return std::nullopt;
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "server down");
      });
  EXPECT_EQ(Send("edited_message", Text(11, 101, "another one")),
            "Failed to update memo");
  EXPECT_TRUE(bots_.back()->WaitForStderr(
      "ERROR failed to update memo err=\"rpc error: code = Unavailable desc "
      "= server down\""))
      << bots_.back()->Stderr();
  notes_->SetFaultHook(nullptr);
  EXPECT_EQ(Send("edited_message", Text(11, 101, "another one")),
            "Memo updated: memos/2");
  EXPECT_EQ(CallsOf(kUpdateMemo).back().content, "another one");
}

// With EDITS off an edit is ignored as before: no call, no reply.
TEST_F(MarkdownEditsTest, WithEditsOffAnEditIsIgnored) {
  for (const std::string lines : {"", "EDITS=false\nMARKDOWN=true\n"}) {
    SCOPED_TRACE(lines);
    BotProcess& bot = Serve(lines);
    ASSERT_EQ(Say(11, "/start tok-alice"), "Hello Alice!");
    ASSERT_EQ(Send("message", Text(11, 100, "frist")).rfind("Memo created"),
              0u);
    EXPECT_EQ(Send("edited_message", Text(11, 100, "first")), "<no reply>");
    EXPECT_TRUE(CallsOf(kUpdateMemo).empty());
    Stop(bot);
  }
}

// The records live in the BINDINGS_DB file: an edit after a restart is
// applied, and one from a sender no longer bound is not.
TEST_F(MarkdownEditsTest, EditsWorkAcrossARestart) {
  TempDir state;
  const std::string db = state.path() + "/bindings.db";
  const std::string lines = "EDITS=true\nBINDINGS_DB=" + db + "\n";
  BotProcess& first = Serve(lines);
  ASSERT_EQ(Say(11, "/start tok-alice"), "Hello Alice!");
  ASSERT_EQ(Say(22, "/start tok bob"), "Hello Bob!");
  ASSERT_EQ(Send("message", Text(11, 100, "frist")),
            "Memo created with memos/1");
  ASSERT_EQ(Send("message", Text(22, 100, "bobs")),
            "Memo created with memos/2");
  Stop(first);
  EXPECT_EQ(RawSql(db, "SELECT count(*) FROM memos"), "2");
  // Only the digest of a content is kept.
  EXPECT_EQ(RawSql(db, "SELECT group_concat(length(content)) FROM memos"),
            "32,32");

  Serve(lines);
  EXPECT_EQ(Send("edited_message", Text(11, 100, "first")),
            "Memo updated: memos/1");
  EXPECT_EQ(Send("edited_message", Text(11, 100, "first")), "<no reply>");

  // Killed as soon as a memo's reply is out: its record was written before
  // the reply, so an edit after the restart finds it (or the record of the
  // memo that the restart made again of the message in hand).
  for (int64_t id = 200; id < 203; ++id) {
    SCOPED_TRACE(id);
    const size_t before = telegram_->replies().size();
    telegram_->AddUpdate({{"message", Text(11, id, "kill me")}});
    ASSERT_TRUE(telegram_->WaitForReplies(before + 1, seconds(20)));
    bots_.back()->Kill();
    Serve(lines);
    // Whatever the restart handles again is done once a later text is.
    const size_t settled = telegram_->replies().size();
    telegram_->AddText(kStranger, kStranger, "settled?");
    ASSERT_TRUE(telegram_->WaitForReplies(settled + 1, seconds(20)));
    while (telegram_->replies().back().text != kUnbound) {
      ASSERT_TRUE(telegram_->WaitForReplies(telegram_->replies().size() + 1,
                                            seconds(20)));
    }
    const std::string reply = Send("edited_message", Text(11, id, "killed"));
    EXPECT_TRUE(reply.starts_with("Memo updated: memos/")) << reply;
  }
  Stop(*bots_.back());

  // Bob's binding is gone (as if never made): his record is no longer his.
  ASSERT_EQ(RawSql(db, "DELETE FROM bindings WHERE user_id = 22"), "");
  Serve(lines);
  EXPECT_EQ(Send("edited_message", Text(22, 100, "bob's")), "<no reply>");
  EXPECT_EQ(Send("edited_message", Text(11, 100, "first!")),
            "Memo updated: memos/1");
  // Alice's two edits of message 100 and one of each killed round's.
  EXPECT_EQ(CallsOf(kUpdateMemo).size(), 5u);
}

// With ATTACHMENTS on, the caption of a single file is its memo's content
// and an edit of it updates the memo; album items keep no record, so an
// edit of their captions changes nothing.
TEST_F(MarkdownEditsTest, AnEditedCaptionUpdatesASingleFilesMemoOnly) {
  Serve("EDITS=true\nMARKDOWN=true\nATTACHMENTS=true\n");
  ASSERT_EQ(Say(11, "/start tok-alice"), "Hello Alice!");
  for (const char* id : {"p1", "p2", "p3", "p4"}) {
    telegram_->AddFile(id, std::string(40, 'x'),
                       std::string("photos/") + id + ".jpg");
  }
  ASSERT_EQ(
      Send("message", Media(11, 200,
                            {{"photo", Photo("p1")},
                             {"caption", "board"},
                             {"caption_entities", {Entity("bold", 0, 5)}}})),
      "Memo created with memos/1");
  EXPECT_EQ(CallsOf(kCreateMemo).back().content, "**board**");
  ASSERT_EQ(Send("message", Media(11, 201, {{"photo", Photo("p2")}})),
            "Memo created with memos/2");

  EXPECT_EQ(
      Send("edited_message",
           Media(11, 200, {{"photo", Photo("p1")}, {"caption", "board v2"}})),
      "Memo updated: memos/1");
  EXPECT_EQ(CallsOf(kUpdateMemo).back().memo, "memos/1");
  EXPECT_EQ(CallsOf(kUpdateMemo).back().content, "board v2");
  EXPECT_EQ(Send("edited_message",
                 Media(11, 201, {{"photo", Photo("p2")}, {"caption", "late"}})),
            "Memo updated: memos/2");
  EXPECT_EQ(CallsOf(kUpdateMemo).back().content, "late");
  // The caption taken off again leaves the memo empty, as a file sent
  // without one.
  EXPECT_EQ(Send("edited_message", Media(11, 201, {{"photo", Photo("p2")}})),
            "Memo updated: memos/2");
  EXPECT_EQ(CallsOf(kUpdateMemo).back().content, "");

  // An album, sent as Telegram sends one: one item after the other.
  const size_t before = telegram_->replies().size();
  telegram_->AddUpdates({{{"message", Media(11, 300,
                                            {{"photo", Photo("p3")},
                                             {"caption", "one"},
                                             {"media_group_id", "g"}})}},
                         {{"message", Media(11, 301,
                                            {{"photo", Photo("p4")},
                                             {"caption", "two"},
                                             {"media_group_id", "g"}})}}});
  ASSERT_TRUE(telegram_->WaitForReplies(before + 2, seconds(20)));
  EXPECT_EQ(telegram_->replies()[before].text, "Memo created with memos/3");
  EXPECT_EQ(telegram_->replies()[before + 1].text, "File added to memos/3");
  const size_t updates = CallsOf(kUpdateMemo).size();
  for (const int64_t id : {300, 301}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Send("edited_message", Media(11, id,
                                           {{"photo", Photo("p3")},
                                            {"caption", "edited"},
                                            {"media_group_id", "g"}})),
              "<no reply>");
  }
  EXPECT_EQ(CallsOf(kUpdateMemo).size(), updates);
}

// A record that cannot be written to the file costs no reply: the memo is
// answered as created, the failure logged, and its edit still applied from
// memory.
TEST_F(MarkdownEditsTest, ARecordThatCannotBeSavedIsLoggedAndKeptInMemory) {
  TempDir state;
  const std::string db = state.path() + "/bindings.db";
  BotProcess& bot = Serve("EDITS=true\nBINDINGS_DB=" + db + "\n");
  ASSERT_EQ(Say(11, "/start tok-alice"), "Hello Alice!");
  ASSERT_TRUE(std::filesystem::remove(db));
  ASSERT_TRUE(std::filesystem::remove(db + "-wal"));
  EXPECT_EQ(Send("message", Text(11, 100, "frist")),
            "Memo created with memos/1");
  EXPECT_TRUE(bot.WaitForStderr("ERROR failed to save memo record err=\"\\\"" +
                                db + "\\\" was deleted or replaced"))
      << bot.Stderr();
  EXPECT_EQ(Send("edited_message", Text(11, 100, "first")),
            "Memo updated: memos/1");
}

// `message` sent as a reply to `to`.
json ReplyTo(json message, json to) {
  message["reply_to_message"] = std::move(to);
  return message;
}

// With COMMENTS and a BINDINGS_DB file, replies become comments on the memo
// at their thread's root, across a restart: a reply to the memo's message,
// to the bot's answer, to a comment; a photo sent as a reply is a comment
// carrying the file; an edit of a comment updates it. A refused comment is
// logged and answered; a reply to a memo the server lost is a memo.
TEST_F(MarkdownEditsTest, RepliesBecomeCommentsAcrossARestart) {
  TempDir state;
  const std::string db = state.path() + "/bindings.db";
  const std::string lines =
      "COMMENTS=true\nEDITS=true\nATTACHMENTS=true\n"
      "BINDINGS_DB=" +
      db + "\n";
  constexpr char kComment[] = "/velnor.api.v1.MemoService/CreateMemoComment";
  // The ID of the bot's answer to the message before the last marker.
  const auto last_answer = [&] {
    return telegram_->replies().rbegin()[1].message_id;
  };
  BotProcess& first = Serve(lines);
  ASSERT_EQ(Say(11, "/start tok-alice"), "Hello Alice!");
  const json root = Text(11, 100, "root");
  ASSERT_EQ(Send("message", root), "Memo created with memos/1");
  const int64_t root_answer = last_answer();
  const json reply = ReplyTo(Text(11, 101, "first"), root);
  ASSERT_EQ(Send("message", reply), "Comment added to memos/2");
  EXPECT_EQ(CallsOf(kComment).back().parent, "memos/1");
  EXPECT_EQ(CallsOf(kComment).back().content, "first");
  Stop(first);

  BotProcess& second = Serve(lines);
  json to_answer = Text(4242, root_answer, "Memo created with memos/1");
  to_answer["from"]["is_bot"] = true;
  to_answer["chat"]["id"] = 11;
  EXPECT_EQ(Send("message", ReplyTo(Text(11, 102, "second"), to_answer)),
            "Comment added to memos/3");
  EXPECT_EQ(CallsOf(kComment).back().parent, "memos/1");
  telegram_->AddFile("p1", std::string(40, 'x'), "photos/p1.jpg");
  EXPECT_EQ(Send("message",
                 ReplyTo(Media(11, 103,
                               {{"photo", Photo("p1")}, {"caption", "a look"}}),
                         reply)),
            "Comment added to memos/4");
  EXPECT_EQ(CallsOf(kComment).back().parent, "memos/1");
  EXPECT_EQ(CallsOf(kComment).back().content, "a look");
  const std::vector<FakeNoteServer::Call> set =
      CallsOf("/velnor.api.v1.MemoService/SetMemoResources");
  ASSERT_EQ(set.size(), 1u);
  velnor::api::v1::SetMemoResourcesRequest attached;
  ASSERT_TRUE(attached.ParseFromString(set[0].request));
  EXPECT_EQ(attached.name(), "memos/4");
  EXPECT_EQ(Send("edited_message", Text(11, 101, "first, edited")),
            "Comment updated: memos/2");
  EXPECT_EQ(CallsOf(kUpdateMemo).back().memo, "memos/2");

  notes_->SetFaultHook(
      [&](const FakeNoteServer::Call& call) -> std::optional<grpc::Status> {
        if (call.method != kComment) return std::nullopt;
        return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no");
      });
  EXPECT_EQ(Send("message", ReplyTo(Text(11, 104, "refused"), root)),
            "Failed to add comment");
  EXPECT_TRUE(second.WaitForStderr(
      "ERROR failed to add comment memo=memos/1 err=\"rpc error: code = "
      "PermissionDenied desc = no\""))
      << second.Stderr();
  notes_->SetFaultHook({});
  notes_->DropMemo("memos/1");
  EXPECT_EQ(Send("message", ReplyTo(Text(11, 105, "orphan"), reply)),
            "Memo created with memos/5");
  EXPECT_EQ(Send("message", ReplyTo(Text(11, 106, "again"), reply)),
            "Memo created with memos/6");
  EXPECT_EQ(CallsOf(kComment).size(), 5u);
}

}  // namespace
}  // namespace tarnwick::e2e
