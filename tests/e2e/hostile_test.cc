#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/end_to_end.h"

namespace tarnwick::e2e {
namespace {

constexpr int64_t kAlice = 11, kBob = 22, kStranger = 33, kGroup = -100777;
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr char kHint[] = "Please start the bot with /start <access_token>";
constexpr char kInvalid[] = "Invalid access token";
constexpr char kMemo[] = "Memo created with ";  // and the memo's name

// One hostile message: a text sent as Telegram sends it, or the raw JSON
// members of an update.
struct Hostile {
  std::string name;
  int64_t from = 0;
  int64_t chat = 0;
  std::string text;  // for a text message from `from` in `chat`
  std::string raw;   // when set: the update's members, sent as they are
  // The reply, or nothing when the update is no message with a sender (or
  // does not decode) and must go unanswered.
  std::optional<std::string> reply;
  std::string reply_chat = {};  // when the reply goes elsewhere than `chat`
};

// The raw members of a message update: `message` holds the JSON text of the
// message's members.
std::string RawMessage(std::string_view message) {
  return R"("message":{"message_id":1,"date":0,)" + std::string(message) + "}";
}

std::string RawText(int64_t from, int64_t chat, std::string_view json_text) {
  return RawMessage(R"("from":{"id":)" + std::to_string(from) +
                    R"(,"is_bot":false,"first_name":"U"},"chat":{"id":)" +
                    std::to_string(chat) + R"(,"type":"private"},"text":)" +
                    std::string(json_text));
}

// Messages nobody writes by accident, from unbound and bound senders, in a
// private chat and in a group. Each is answered once or, if it carries no
// sender, not at all; no binding changes; the bot goes on serving.
TEST_F(EndToEndTest, HostileMessagesAreAnsweredOnceAndChangeNoBinding) {
  StartServing(notes_->address());
  ASSERT_EQ(Say(kAlice, "/start tok-alice"), "Hello Alice!");
  ASSERT_EQ(Say(kBob, "/start tok bob", kGroup), "Hello Bob!");
  ASSERT_EQ(Say(kMin, "/start tok-nameless"), "Hello !");

  // A token holding each byte class that call metadata cannot carry, and a
  // few that it can but that no server accepts.
  const std::vector<std::pair<std::string, std::string>> tokens = {
      {"non-ASCII letter", "tok-alic\xC3\xA9"},
      {"emoji", "tok-alice\xF0\x9F\x98\x80"},
      {"tab", "tok\t-alice"},
      {"trailing line break", "tok-alice\n"},
      {"CR", "tok-alice\r"},
      {"CR LF", "tok-alice\r\n"},
      {"DEL", "tok-alice\x7F"},
      {"NUL", std::string("tok-alice\0", 10)},
      {"escape", "tok-alice\x1B[2J"},
      {"only a NUL", std::string("\0", 1)},
      {"U+2028", "tok-alice\xE2\x80\xA8"},
      {"BOM", "\xEF\xBB\xBFtok-alice"},
      {"8 KiB", std::string(8192, 'a')},
      {"1 MiB", std::string(1 << 20, 'a')},
      {"quotes and backslash", "tok-alice\"\\"},
      {"blank after", "tok-alice "},
  };
  std::vector<Hostile> table;
  for (const auto& [what, token] : tokens) {
    table.push_back({"/start, " + what + ", unbound", kStranger, kStranger,
                     "/start " + token, "", kInvalid});
    table.push_back({"/start, " + what + ", bound", kAlice, kAlice,
                     "/start " + token, "", kInvalid});
    table.push_back({"/start, " + what + ", group", kBob, kGroup,
                     "/start " + token, "", kInvalid});
  }

  const std::string at_limit(4096, 'x');
  std::string multibyte;  // 4097 characters, 12 289 bytes
  for (int i = 0; i < 4097; ++i) multibyte += "\xE2\x82\xAC";
  const std::string large(256 << 10, 'y');
  const std::string beyond_grpc(5 << 20, 'z');  // over a 4 MiB message limit
  const std::vector<Hostile> texts = {
      {"4096 characters, bound", kAlice, kAlice, at_limit, "", kMemo},
      {"4097 euro signs, group", kBob, kGroup, multibyte, "", kMemo},
      {"256 KiB, bound", kAlice, kAlice, large, "", kMemo},
      {"256 KiB, unbound", kStranger, kStranger, large, "", kHint},
      {"5 MiB, bound", kAlice, kAlice, beyond_grpc, "",
       "Failed to create memo"},
      {"empty, bound", kAlice, kAlice, "", "", "Please input memo content"},
      {"empty, group", kBob, kGroup, "", "", "Please input memo content"},
      {"empty, unbound", kStranger, kStranger, "", "", kHint},
      {"NUL only, bound", kAlice, kAlice, std::string("\0", 1), "", kMemo},
      {"control bytes, group", kBob, kGroup, "\x01\x02\x1B\x7F\r\n\t", "",
       kMemo},
      {"/start with no blank, bound", kAlice, kAlice, "/start", "", kMemo},
      {"/start\\t and token", kStranger, kStranger, "/start\ttok-alice", "",
       kHint},
  };
  table.insert(table.end(), texts.begin(), texts.end());

  const std::vector<Hostile> raws = {
      // Invalid UTF-8 and unpaired surrogates read as U+FFFD.
      {"invalid UTF-8, bound", kAlice, kAlice, "",
       RawText(kAlice, kAlice, "\"bad \xFF\xFE bytes\""), kMemo},
      {"invalid UTF-8, unbound", kStranger, kStranger, "",
       RawText(kStranger, kStranger, "\"\xC0\xAF\""), kHint},
      {"invalid UTF-8 token, bound", kAlice, kAlice, "",
       RawText(kAlice, kAlice, "\"/start tok-alice\xFF\""), kInvalid},
      {"UTF-8 surrogate, group", kBob, kGroup, "",
       RawText(kBob, kGroup, "\"\xED\xA0\x80\""), kMemo},
      {"lone high surrogate, bound", kAlice, kAlice, "",
       RawText(kAlice, kAlice, R"("\ud83d")"), kMemo},
      {"lone low surrogate token, unbound", kStranger, kStranger, "",
       RawText(kStranger, kStranger, R"("/start \udc00")"), kInvalid},
      {"escaped NUL token, bound", kAlice, kAlice, "",
       RawText(kAlice, kAlice, R"("/start tok-alice\u0000")"), kInvalid},
      // Odd ids that are still 64-bit integers.
      {"chat 0", kAlice, 0, "to chat zero", "", kMemo},
      {"chat INT64_MIN", kAlice, kMin, "to the lowest chat", "", kMemo},
      {"chat INT64_MAX", kStranger, kMax, "to the highest chat", "", kHint},
      {"from INT64_MIN, bound", kMin, kMin, "lowest sender", "", kMemo},
      {"from INT64_MAX, unbound", kMax, kGroup, "highest sender", "", kHint},
      {"from 0, unbound", 0, 0, "sender zero", "", kHint},
      {"from negative, unbound", -5, -5, "negative sender", "", kHint},
      // Ids that do not decode: the update is logged and passed over.
      {"from float", kAlice, kAlice, "",
       RawMessage(R"("from":{"id":11.5},"chat":{"id":11},"text":"x")"),
       std::nullopt},
      {"from string", kAlice, kAlice, "",
       RawMessage(R"("from":{"id":"11"},"chat":{"id":11},"text":"x")"),
       std::nullopt},
      {"from beyond 64 bits", kAlice, kAlice, "",
       RawMessage(
           R"("from":{"id":9223372036854775808},"chat":{"id":11},"text":"x")"),
       std::nullopt},
      {"chat float", kAlice, kAlice, "",
       RawMessage(R"("from":{"id":11},"chat":{"id":-1.0},"text":"x")"),
       std::nullopt},
      {"chat huge", kAlice, kAlice, "",
       RawMessage(
           R"("from":{"id":11},"chat":{"id":123456789012345678901234567890},"text":"x")"),
       std::nullopt},
      {"text a number", kAlice, kAlice, "",
       RawMessage(R"("from":{"id":11},"chat":{"id":11},"text":42)"),
       std::nullopt},
      // Missing and null fields.
      {"no from", kAlice, kAlice, "",
       RawMessage(R"("chat":{"id":11},"text":"x")"), std::nullopt},
      {"from null", kAlice, kAlice, "",
       RawMessage(R"("from":null,"chat":{"id":11},"text":"x")"), std::nullopt},
      {"message null", kAlice, kAlice, "", R"("message":null)", std::nullopt},
      {"from without id, unbound", 0, 11, "",
       RawMessage(R"("from":{},"chat":{"id":11},"text":"x")"), kHint},
      {"no chat, bound", kAlice, 0, "",
       RawMessage(R"("from":{"id":11},"text":"no chat")"), kMemo, "0"},
      {"chat null, bound", kAlice, 0, "",
       RawMessage(R"("from":{"id":11},"chat":null,"text":"null chat")"), kMemo,
       "0"},
      {"text null, bound", kAlice, kAlice, "",
       RawMessage(R"("from":{"id":11},"chat":{"id":11},"text":null)"),
       "Please input memo content"},
      {"no text, group", kBob, kGroup, "",
       RawMessage(R"("from":{"id":22},"chat":{"id":-100777})"),
       "Please input memo content"},
  };
  table.insert(table.end(), raws.begin(), raws.end());

  ASSERT_TRUE(telegram_->WaitForPolls(1, seconds(20)));
  const size_t before = telegram_->replies().size();
  std::vector<const Hostile*> answered;
  for (const Hostile& h : table) {
    if (!h.raw.empty()) {
      telegram_->AddRawUpdate(h.raw);
    } else {
      telegram_->AddText(h.from, h.chat, h.text);
    }
    if (h.reply) answered.push_back(&h);
  }
  // After all of them, the bot still serves, and with the bindings it had.
  struct After {
    int64_t from;
    int64_t chat;
    std::string text;
    std::string reply;
    std::string token;  // of the memo it creates, if any
  };
  const std::vector<After> after = {
      {kAlice, kAlice, "still bound", kMemo, "tok-alice"},
      {kBob, kGroup, "still bound in the group", kMemo, "tok bob"},
      {kMin, kMin, "still bound too", kMemo, "tok-nameless"},
      {kStranger, kStranger, "still unbound", kHint, ""},
      {kStranger, kStranger, "/start tok-alice-2", "Hello Alice Two!", ""},
      {kStranger, kGroup, "bound at last", kMemo, "tok-alice-2"},
  };
  for (const After& a : after) telegram_->AddText(a.from, a.chat, a.text);

  const size_t want = answered.size() + after.size();
  ASSERT_TRUE(telegram_->WaitForReplies(before + want, seconds(60)))
      << telegram_->replies().size() - before << " of " << want << "\n"
      << bots_.back()->Stderr().substr(0, 2000);
  // Replies come in order, so with the last one in, no message before it
  // was answered twice.
  const std::vector<FakeTelegram::Reply> replies = telegram_->replies();
  ASSERT_EQ(replies.size(), before + want);

  const auto matches = [](const std::string& got, const std::string& reply) {
    return reply == kMemo ? got.starts_with(kMemo) : got == reply;
  };
  for (size_t i = 0; i < answered.size(); ++i) {
    const Hostile& h = *answered[i];
    const FakeTelegram::Reply& got = replies[before + i];
    EXPECT_TRUE(matches(got.text, *h.reply))
        << h.name << ": " << got.text.substr(0, 80);
    EXPECT_EQ(got.chat_id,
              h.reply_chat.empty() ? std::to_string(h.chat) : h.reply_chat)
        << h.name;
  }
  for (size_t i = 0; i < after.size(); ++i) {
    const FakeTelegram::Reply& got = replies[before + answered.size() + i];
    EXPECT_TRUE(matches(got.text, after[i].reply))
        << after[i].text << ": " << got.text;
    EXPECT_EQ(got.chat_id, std::to_string(after[i].chat)) << after[i].text;
  }

  // Every memo was made with its sender's own token, the last ones included.
  std::vector<std::string> memo_tokens;
  for (const FakeNoteServer::Call& call : notes_->calls()) {
    if (call.method == "/velnor.api.v1.MemoService/CreateMemo") {
      memo_tokens.push_back(call.metadata.begin()->second);
    }
  }
  std::vector<std::string> want_tokens;
  for (const After& a : after) {
    if (!a.token.empty()) want_tokens.push_back("Bearer " + a.token);
  }
  ASSERT_GE(memo_tokens.size(), want_tokens.size());
  EXPECT_EQ(std::vector<std::string>(memo_tokens.end() - want_tokens.size(),
                                     memo_tokens.end()),
            want_tokens);
  // The updates whose ids or text are no integers or strings were each
  // logged and passed over; no poll failed.
  BotProcess& bot = *bots_.back();
  bot.Kill();  // so that its standard error is complete
  size_t skipped = 0;
  for (size_t at = 0;
       (at = bot.Stderr().find("[TGBOT] [ERROR] error decode update ", at)) !=
       std::string::npos;
       ++at) {
    ++skipped;
  }
  EXPECT_EQ(skipped, 6u) << bot.Stderr();
  EXPECT_EQ(bot.Stderr().find("error get updates"), std::string::npos)
      << bot.Stderr();
  // Invalid Unicode reached the note server as U+FFFD.
  bool replaced = false;
  for (const FakeNoteServer::Call& call : notes_->calls()) {
    replaced |= call.content == "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes";
  }
  EXPECT_TRUE(replaced);
}

// An update that does not decode, alone in its batch, still moves the
// offset past it: the bot does not poll for it again and again.
TEST_F(EndToEndTest, AnUndecodableUpdateLastInItsBatchMovesTheOffset) {
  StartServing(notes_->address());
  ASSERT_EQ(Say(kAlice, "/start tok-alice"), "Hello Alice!");
  // Parked in its long poll, the bot gets the bad update as a batch of one.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const size_t polls = telegram_->polls().size();
  const int64_t bad = telegram_->AddRawUpdate(RawText(kAlice, kAlice, "[1]"));
  ASSERT_TRUE(telegram_->WaitForPolls(polls + 1, seconds(20)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int at_bad = 0;
  for (const FakeTelegram::Poll& poll : telegram_->polls()) {
    if (poll.offset == bad) ++at_bad;
  }
  EXPECT_EQ(at_bad, 1);
  EXPECT_EQ(telegram_->polls().back().offset, bad + 1);
  EXPECT_TRUE(Say(kAlice, "after it").starts_with(kMemo));
}

}  // namespace
}  // namespace tarnwick::e2e
