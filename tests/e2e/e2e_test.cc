/*
 * Runs the real bot binary against a fake Telegram and a fake note server and checks what shows
 * from outside: replies, exit status or ending signal, standard error, and the requests the fakes
 * recorded. A test writes the bot's configuration, starts it, then either waits for it to end or
 * talks to it through Say, which gives back the reply. The fakes keep their records for the whole
 * test, so a count taken before a step serves as the index of what that step adds. Fault hooks
 * must be set before the bot makes the call they are to spoil.
 */
#include <signal.h>

#include <thread>

#include "tests/e2e/end_to_end.h"

namespace tarnwick::e2e {
namespace {

// Each case starts a bot of its own that must end by itself, with the given status and texts, and
// without ever reporting that it started. Status 2 marks a configuration that cannot work; the one
// failure that may pass, a 502 from Telegram, ends with 0.
TEST_F(EndToEndTest, StartUpFailuresStopWithTheirStatusAndText) {
  // Stands for the bot's working directory in what standard error must hold.
  static constexpr char kWorkingDir[] = "<working directory>";
  struct Case {
    std::string name;
    std::optional<std::string> dotenv;  // nothing: no .env at all
    // Added to Environment(), not put in its place; a name present in both keeps the value from
    // Environment().
    std::map<std::string, std::string> env;
    int status;
    // Each piece is looked for on its own, so neither their order nor their being adjacent is
    // checked. That lets the working directory, unknown until the bot is created, stand as a piece
    // between two fixed ones.
    std::vector<std::string> stderr_has;
    bool getme_fails = false;  // Telegram answers getMe with a 502
  };
  const std::string addr = notes_->address();
  const Case cases[] = {
      {"no .env",
       std::nullopt,
       {{"SERVER_ADDR", addr}, {"BOT_TOKEN", kBotToken}},
       2,
       {"panic: open .env: no such file or directory (looked in \"",
        kWorkingDir,
        "\": copy .env.example to .env there and set SERVER_ADDR and "
        "BOT_TOKEN)\n"}},
      {"syntax error above the token",
       "SERVER_ADDR=" + addr + "\nBAD-KEY=1\nBOT_TOKEN=" + kBotToken + "\n",
       {},
       2,
       {"panic: unexpected character \"-\" in variable name near "
        "\"BAD-KEY=1\\n\"\n"}},
      {"no variables",
       "# empty\n",
       {},
       2,
       {"panic: failed to get config from env: invalid configuration: "
        "required environment variable \"SERVER_ADDR\" is not set. required "
        "environment variable \"BOT_TOKEN\" is not set\n"}},
      {"unparsable address",
       DotEnv("localhost:70000"),
       {},
       2,
       {"ERROR failed to connect to server err=\"invalid target "
        "\\\"localhost:70000\\\": port must be a number from 1 to 65535\"\n",
        "panic: failed to connect to server: invalid target "
        "\"localhost:70000\": port must be a number from 1 to 65535\n"}},
      // A token that can never work is a configuration error, which a
      // service manager does not restart; any other failure of getMe may
      // pass, and is tried again.
      {"blank token",
       "SERVER_ADDR=" + addr + "\nBOT_TOKEN=\"  \"\n",
       {},
       2,
       {"ERROR failed to create bot err=\"empty token\"\n",
        "panic: BOT_TOKEN is empty: set it to the token Telegram gave the "
        "bot\n"}},
      {"token refused",
       "SERVER_ADDR=" + addr + "\nBOT_TOKEN=999:wrong\n",
       {},
       2,
       {"ERROR failed to create bot err=\"error call getMe, unauthorized, "
        "Unauthorized\"\n",
        "panic: Telegram refused BOT_TOKEN as unauthorized: set it to the "
        "bot's current token\n"}},
      {"Telegram failing",
       DotEnv(addr),
       {},
       0,
       {"ERROR failed to create bot err=\"error call getMe, error response "
        "from telegram for method getMe, 502 Bad Gateway\"\n"},
       true},
  };
  for (const Case& c : cases) {
    // Set again for each case, so that the failure of one does not reach the next. Returning
    // nothing leaves the answer to the fake itself, which is how the "token refused" case gets its
    // "unauthorized".
    telegram_->SetFaultHook([&c](std::string_view method,
                                 const fakes::HttpRequest&)
                                -> std::optional<fakes::HttpResponse> {
      if (!c.getme_fails || method != "getMe") return std::nullopt;
      return fakes::HttpResponse{
          .status = 502,
          .body =
              R"({"ok":false,"error_code":502,"description":"Bad Gateway"})"};
    });
    std::map<std::string, std::string> env = Environment();
    env.insert(c.env.begin(), c.env.end());
    // An absent `dotenv` becomes no_dotenv = true, which is different from an empty file: the
    // first case needs the file to be missing, and the "" passed along with it is then of no
    // account.
    BotProcess& bot = StartBot(
        {.dotenv = c.dotenv.value_or(""), .no_dotenv = !c.dotenv, .env = env});
    // The limit has to exceed the pause of ten seconds or more that a passing failure makes before
    // it ends. A bot that still runs, or that died by a signal, gives an empty optional, which
    // equals no status and so fails the case.
    EXPECT_EQ(bot.WaitExit(seconds(40)), c.status) << c.name;
    // Taken by value because the cases are const and the placeholder is overwritten with this
    // bot's own directory.
    for (std::string want : c.stderr_has) {
      if (want == kWorkingDir) want = bot.dir();
      EXPECT_NE(bot.Stderr().find(want), std::string::npos)
          << c.name << "\nwant: " << want << "\ngot: " << bot.Stderr();
    }
    EXPECT_EQ(bot.Stderr().find(kStarted), std::string::npos) << c.name;
  }
}

// A bot that could not reach Telegram ends with status 0, to be started
// again, but only after a pause: a runtime that restarts it at once must not
// try Telegram several times a second. A stop ends the pause at once.
TEST_F(EndToEndTest, APassingStartFailurePausesBeforeItEnds) {
  // Stays in force for both bots below: the first is left to end by itself, the second is stopped
  // during its pause.
  telegram_->SetFaultHook(
      [](std::string_view method,
         const fakes::HttpRequest&) -> std::optional<fakes::HttpResponse> {
        if (method != "getMe") return std::nullopt;
        return fakes::HttpResponse{.status = 503, .body = "{}"};
      });
  // Read before the process starts, so the time measured is the pause plus the start-up.
  const auto began = std::chrono::steady_clock::now();
  BotProcess& ended =
      StartBot({.dotenv = DotEnv(notes_->address()), .env = Environment()});
  EXPECT_EQ(ended.WaitExit(seconds(60)), 0) << ended.Stderr();
  EXPECT_GE(std::chrono::steady_clock::now() - began, seconds(10));

  BotProcess& stopped =
      StartBot({.dotenv = DotEnv(notes_->address()), .env = Environment()});
  // The signal must fall within the pause, and this line shows that getMe has already failed. Sent
  // earlier, it would test a stop during start-up instead.
  ASSERT_TRUE(stopped.WaitForStderr("ERROR failed to create bot"))
      << stopped.Stderr();
  kill(stopped.pid(), SIGTERM);
  // Eight seconds is less than the ten the pause lasts at least, so ending within it shows that
  // the signal cut the pause short. The bot must die by SIGTERM itself; a plain exit would give
  // nothing here.
  EXPECT_EQ(stopped.WaitEndSignal(seconds(8)), SIGTERM) << stopped.Stderr();
}

// A Bot API server of one's own, over plain HTTP on the same host: every
// call and the replies go there, none to Telegram.
TEST_F(EndToEndTest, ABotApiServerOfOnesOwnTakesEveryCall) {
  auto local = fakes::FakeTelegram::StartPlain(kBotToken);
  ASSERT_TRUE(local.has_value()) << local.error().text();
  // The first star unwraps the result of StartPlain, the second follows the pointer it holds;
  // `local` keeps the server alive until the test ends.
  fakes::FakeTelegram& api = **local;
  // The slash after the address must not count as a path, nor be doubled when request targets are
  // built: the check below wants them to begin with "/bot". The environment is empty, so the .env
  // alone directs the bot.
  BotProcess& bot = StartBot({.dotenv = DotEnv(notes_->address()) +
                                        "TELEGRAM_API_URL=" + api.url() + "/\n",
                              .env = {}});
  ASSERT_TRUE(bot.WaitForStderr(kStarted)) << bot.Stderr();
  api.AddText(1, 1, "/start tok-alice");
  api.AddText(1, 1, "through a local Bot API");
  ASSERT_TRUE(api.WaitForReplies(2, seconds(20))) << bot.Stderr();
  const auto replies = api.replies();
  EXPECT_EQ(replies[0].text, "Hello Alice!");
  EXPECT_TRUE(replies[1].text.starts_with("Memo created with memos/"))
      << replies[1].text;
  for (const fakes::HttpRequest& request : api.requests()) {
    EXPECT_TRUE(
        request.target.starts_with(std::string("/bot") + kBotToken + "/"))
        << request.target;
  }
  // The fixture's own Telegram runs beside the local one and would have recorded any call that
  // went astray.
  EXPECT_TRUE(telegram_->requests().empty());
}

// An address the bot cannot use as its Bot API stops the start, saying what
// is wrong with it and quoting none of it: the token may be in it.
TEST_F(EndToEndTest, AnUnusableBotApiUrlStopsTheStart) {
  const std::string prefix =
      "panic: failed to get config from env: invalid configuration: "
      "TELEGRAM_API_URL must be an http:// or https:// URL of a host and an "
      "optional port, without a path, query or user-info: ";
  const struct {
    std::string url;
    std::string why;
  } cases[] = {
      {std::string("https://api.telegram.org/bot") + kBotToken + "/",
       "it has a path"},
      {"api.telegram.org", "it is not a URL with a scheme and a host"},
      {"socks5://127.0.0.1:1080", "its scheme is neither http nor https"},
      {std::string("http://") + kBotToken + "@127.0.0.1:8081",
       "it has user-info"},
  };
  for (const auto& c : cases) {
    BotProcess& bot = StartBot({.dotenv = DotEnv(notes_->address()) +
                                          "TELEGRAM_API_URL=" + c.url + "\n",
                                .env = Environment()});
    EXPECT_EQ(bot.WaitExit(seconds(20)), 2) << c.url;
    // The newline right after the reason is part of the match: it fails if the message goes on to
    // quote the URL, which in two of the cases holds the token.
    EXPECT_NE(bot.Stderr().find(prefix + c.why + "\n"), std::string::npos)
        << bot.Stderr();
  }
}

// The steps build on each other: bindings made by /start persist, and memo numbers rise by one
// with each memo saved, so a step added or moved changes the numbers expected after it.
TEST_F(EndToEndTest, ConversationRepliesAndMemos) {
  StartServing(notes_->address());
  constexpr int64_t kAlice = 11, kBob = 22, kCarol = 33, kGroup = -100777;
  struct Step {
    int64_t user;
    std::string text;
    std::string reply;
    std::string memo_token;  // the token of the memo it creates, if any
    // 0 stands for the user's private chat, whose id is then the user's own, as the check of
    // `chat_id` below expects.
    int64_t chat = 0;
  };
  const std::string hint = "Please start the bot with /start <access_token>";
  // A bare "/start" gets the hint while the user is unbound but is saved as memo 2 once bound;
  // other spellings of the command are saved as text too. A refused token leaves the earlier
  // binding in place, hence memos/5 after "/start bad". Bindings belong to the user and not the
  // chat, so both users can write in the group without a new /start.
  const Step steps[] = {
      {kAlice, "hello", hint, ""},
      {kAlice, "/start", hint, ""},
      {kAlice, "/start wrong", "Invalid access token", ""},
      {kAlice, "/start ", "Invalid access token", ""},
      {kAlice, "/start tok-alice", "Hello Alice!", ""},
      {kAlice, "first memo", "Memo created with memos/1", "tok-alice"},
      {kAlice, "/start", "Memo created with memos/2", "tok-alice"},
      {kAlice, "/START tok-alice", "Memo created with memos/3", "tok-alice"},
      {kAlice, "/start@tarnwick_bot tok-alice", "Memo created with memos/4",
       "tok-alice"},
      {kAlice, "/start bad", "Invalid access token", ""},
      {kAlice, "kept binding", "Memo created with memos/5", "tok-alice"},
      {kAlice, "   ", "Memo created with memos/6", "tok-alice"},
      {kBob, "/start  tok bob", "Invalid access token", ""},
      {kBob, "/start tok bob", "Hello Bob!", ""},
      {kCarol, "/start tok-nameless", "Hello !", ""},
      {kBob, "in the group", "Memo created with memos/7", "tok bob", kGroup},
      {kAlice, "me too", "Memo created with memos/8", "tok-alice", kGroup},
      {kAlice, "/start tok-alice-2", "Hello Alice Two!", ""},
      {kAlice, "new token", "Memo created with memos/9", "tok-alice-2"},
  };
  std::vector<std::pair<std::string, std::string>> want_memos;
  for (const Step& step : steps) {
    const size_t before = telegram_->replies().size();
    EXPECT_EQ(Say(step.user, step.text, step.chat), step.reply) << step.text;
    const FakeTelegram::Reply reply = telegram_->replies().at(before);
    EXPECT_EQ(reply.chat_id, std::to_string(step.chat ? step.chat : step.user));
    // Compares the complete list of fields, so a reply that gains another parameter fails here.
    EXPECT_EQ(reply.fields, (std::vector<std::string>{"chat_id", "text"}));
    if (!step.memo_token.empty()) {
      want_memos.emplace_back(step.memo_token, step.text);
    }
  }

  // A photo with a caption carries no text.
  const nlohmann::json photo = {
      {"message_id", 9},
      {"date", 0},
      {"chat", {{"id", kAlice}, {"type", "private"}}},
      {"photo", nlohmann::json::array(
                    {{{"file_id", "x"}, {"width", 1}, {"height", 1}}})},
      {"caption", "a caption"}};
  // The same photo goes out from a bound and an unbound user: the first is asked for content, the
  // second gets the hint, so the binding is checked before the text.
  nlohmann::json bound = photo, unbound = photo;
  bound["from"] = {{"id", kAlice}, {"is_bot", false}, {"first_name", "A"}};
  unbound["from"] = {{"id", 44}, {"is_bot", false}, {"first_name", "D"}};
  unbound["chat"]["id"] = 44;
  telegram_->AddUpdate({{"message", bound}});
  telegram_->AddUpdate({{"message", unbound}});
  // Counts on exactly one reply for each step: 19 steps and two photos make 21 replies, the last
  // two at indexes 19 and 20.
  ASSERT_TRUE(telegram_->WaitForReplies(std::size(steps) + 2, seconds(20)));
  EXPECT_EQ(telegram_->replies()[std::size(steps)].text,
            "Please input memo content");
  EXPECT_EQ(telegram_->replies()[std::size(steps) + 1].text, hint);

  // Each memo was created with exactly its sender's token and nothing else.
  std::vector<std::pair<std::string, std::string>> memos;
  for (const FakeNoteServer::Call& call : notes_->calls()) {
    if (call.method != "/velnor.api.v1.MemoService/CreateMemo") continue;
    ASSERT_EQ(call.metadata.size(), 1u);
    const std::string auth = call.metadata.begin()->second;
    ASSERT_TRUE(auth.starts_with("Bearer "));
    // "Bearer " is seven characters long, so what follows is the bare token.
    memos.emplace_back(auth.substr(7), call.content);
  }
  // Order counts too, and steps that should create nothing are absent from `want_memos`, so a memo
  // made from a refused /start or from a photo would show up here.
  EXPECT_EQ(memos, want_memos);

  // "/start " and a token: the token is everything after the seven bytes.
  std::vector<std::string> auth_tokens;
  // Eight checks for the whole conversation: the bare "/start", "/START" and "/start@tarnwick_bot"
  // never reach the auth service, while "/start " does, with an empty token.
  for (const FakeNoteServer::Call& call : notes_->calls()) {
    if (call.method != "/velnor.api.v1.AuthService/GetAuthStatus") continue;
    EXPECT_EQ(call.request, "");
    auth_tokens.push_back(call.metadata.begin()->second);
  }
  EXPECT_EQ(auth_tokens, (std::vector<std::string>{
                             "Bearer wrong", "Bearer ", "Bearer tok-alice",
                             "Bearer bad", "Bearer  tok bob", "Bearer tok bob",
                             "Bearer tok-nameless", "Bearer tok-alice-2"}));
}

TEST_F(EndToEndTest, PollsAdvanceTheOffsetAndUpdatesWithoutMessageAreSkipped) {
  StartServing(notes_->address());
  // The first poll has to be made before any update exists, so that its offset is the initial one.
  ASSERT_TRUE(telegram_->WaitForPolls(1, seconds(20)));
  std::vector<nlohmann::json> batch;
  batch.push_back({{"edited_message",
                    {{"message_id", 1},
                     {"date", 0},
                     {"chat", {{"id", 5}, {"type", "private"}}},
                     {"text", "edited"}}}});
  batch.push_back({{"callback_query", {{"id", "q"}, {"from", {{"id", 5}}}}}});
  batch.push_back({{"message",  // a channel post forwarded: no sender
                    {{"message_id", 2},
                     {"date", 0},
                     {"chat", {{"id", -5}, {"type", "group"}}},
                     {"text", "no sender"}}}});
  telegram_->AddUpdates(std::move(batch));
  // This text becomes update 4. User 5 is unbound and gets the hint; that it is the sole reply
  // shows that the three updates before it were passed over without stopping the bot.
  EXPECT_EQ(Say(5, "after them"),
            "Please start the bot with /start <access_token>");
  EXPECT_EQ(telegram_->replies().size(), 1u);

  const std::vector<FakeTelegram::Poll> polls = telegram_->polls();
  ASSERT_GE(polls.size(), 2u);
  EXPECT_EQ(polls[0].fields,
            (std::vector<std::string>{"offset=1", "timeout=59"}));
  // The first batch held updates 1 to 3, or 1 to 4 if the text came with it.
  EXPECT_TRUE(polls[1].offset == 4 || polls[1].offset == 5) << polls[1].offset;
  // With offset 4 the second poll is the one that fetched the text, and a third confirms it with
  // offset 5. With offset 5 the text came in the first batch, and the second poll has confirmed it
  // already.
  ASSERT_TRUE(
      telegram_->WaitForPolls(polls[1].offset == 4 ? 3 : 2, seconds(20)));
  EXPECT_EQ(telegram_->polls().back().offset, 5);
  // Polls and replies must reuse their connections; one for each request would exceed this at
  // once.
  EXPECT_LE(telegram_->connections(), 2);
}

// The bot has to start without its note server. A /start then gets the same reply as a wrong token
// and logs no error, whereas a memo that fails later is both answered and logged.
TEST_F(EndToEndTest, NoteServerDownAtStartAndWhileServing) {
  notes_->Stop();
  BotProcess& bot = StartServing(notes_->address());
  EXPECT_EQ(Say(1, "/start tok-alice"), "Invalid access token");
  EXPECT_EQ(bot.Stderr().find("ERROR"), std::string::npos) << bot.Stderr();

  ASSERT_TRUE(notes_->Restart());
  // The connection is made again in the background after a back-off.
  std::string reply;
  // Repeating /start does no harm, as a refused one binds nothing. Sixty tries with 250 ms between
  // them leave some 15 s for the back-off.
  for (int i = 0; i < 60 && reply != "Hello Alice!"; ++i) {
    reply = Say(1, "/start tok-alice");
    if (reply != "Hello Alice!")
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_EQ(reply, "Hello Alice!");
  EXPECT_EQ(Say(1, "saved"), "Memo created with memos/1");

  notes_->Stop();
  // The user is still bound with the server gone, so the reply is the failure and not the hint to
  // start.
  EXPECT_EQ(Say(1, "lost"), "Failed to create memo");
  EXPECT_TRUE(
      bot.WaitForStderr("ERROR failed to create memo err=\"rpc error: code = "
                        "Unavailable desc = "))
      << bot.Stderr();
}

TEST_F(EndToEndTest, NoteServerByNameIsReachedThroughTheProxy) {
  const std::string addr = "notes.internal:5230";
  telegram_->proxy().Route(addr, std::stoi(notes_->address().substr(10)));
  StartServing(addr);
  EXPECT_EQ(Say(1, "/start tok-alice"), "Hello Alice!");
  EXPECT_EQ(Say(1, "via proxy"), "Memo created with memos/1");
  const std::vector<std::string> asked = telegram_->proxy().authorities();
  EXPECT_NE(std::find(asked.begin(), asked.end(), addr), asked.end());
  EXPECT_NE(std::find(asked.begin(), asked.end(), "api.telegram.org:443"),
            asked.end());
}

// An empty address, unlike one that is not set, does not stop the start. The failed /start binds
// nothing, so the next text gets the hint.
TEST_F(EndToEndTest, EmptyServerAddressFailsEveryCallQuietly) {
  BotProcess& bot = StartServing("");
  EXPECT_EQ(Say(1, "/start tok-alice"), "Invalid access token");
  EXPECT_EQ(Say(1, "text"), "Please start the bot with /start <access_token>");
  EXPECT_EQ(bot.Stderr().find("ERROR"), std::string::npos) << bot.Stderr();
}

}  // namespace
}  // namespace tarnwick::e2e
