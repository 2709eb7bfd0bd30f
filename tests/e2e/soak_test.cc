// A burst of updates while the Telegram side fails about one request in ten
// in varied ways and the note server goes away once: nothing may be lost or
// handled twice, no reply may be sent twice, and the bot must keep serving.

#include <thread>

#include "tests/e2e/end_to_end.h"
#include "tests/fakes/multipart.h"

namespace tarnwick::e2e {
namespace {

constexpr int kUsers = 5;
constexpr int kTexts = 500;
constexpr int64_t kFirstChat = 100000;
// The bot's memory must stay bounded; AddressSanitizer's shadow memory and
// quarantine multiply what a build with it holds.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kPeakRssLimitKb = 512 * 1024;
#else
constexpr long kPeakRssLimitKb = 64 * 1024;
#endif

// The faults, taken in turn by every tenth request.
fakes::HttpResponse Fault(int n) {
  fakes::HttpResponse r;
  switch (n % 6) {
    case 0:
      r.status = 500;
      r.body = "internal error";
      break;
    case 1:
      r.status = 502;
      r.content_type = "text/html";
      r.body = "<html>bad gateway</html>";
      break;
    case 2:
      r.status = 429;
      r.body =
          R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 1","parameters":{"retry_after":1}})";
      break;
    case 3:
      r.body = R"({"ok":true,"result":[{"update_id":1}]})";
      r.fault = fakes::HttpResponse::Fault::kTruncateBody;
      break;
    case 4:
      r.body = "{\"ok\":tru\xff garbage";
      break;
    default:
      r.fault = fakes::HttpResponse::Fault::kClose;
      break;
  }
  return r;
}

TEST_F(EndToEndTest, SurvivesFaultsWithoutLosingOrRepeatingUpdates) {
  BotProcess& bot = StartServing(notes_->address());
  for (int u = 1; u <= kUsers; ++u) {
    ASSERT_EQ(Say(u, "/start tok-alice"), "Hello Alice!");
  }

  // Every sendMessage that reaches the fake, answered or failed, in order.
  struct Attempt {
    std::string chat_id;
    std::string text;
  };
  std::mutex mu;
  std::vector<Attempt> attempts;
  int requests = 0, faults = 0;
  telegram_->SetFaultHook(
      [&](std::string_view method, const fakes::HttpRequest& request)
          -> std::optional<fakes::HttpResponse> {
        std::unique_lock lock(mu);
        if (method == "sendMessage") {
          auto parts = fakes::ParseMultipart(
              request.Header("content-type").value_or(""), request.body);
          Attempt attempt{"?", "?"};
          if (parts && parts->size() == 2) {
            attempt = {(*parts)[0].value, (*parts)[1].value};
          }
          attempts.push_back(std::move(attempt));
        }
        if (++requests % 10 != 0) return std::nullopt;
        const int n = faults++;
        lock.unlock();
        if (n % 7 == 6) {  // an answer that comes only after a few seconds
          std::this_thread::sleep_for(seconds(3));
          return std::nullopt;
        }
        // A close before the answer hits replies too: the bot must not let its
        // HTTP client send the reply again, which would show here as a second
        // attempt.
        return Fault(n);
      });

  const size_t replies_before = telegram_->replies().size();
  std::vector<nlohmann::json> burst;
  for (int i = 0; i < kTexts; ++i) {
    const int user = 1 + i % kUsers;
    burst.push_back(FakeTelegram::TextUpdate(user, kFirstChat + i,
                                             "text " + std::to_string(i)));
  }
  telegram_->AddUpdates(std::move(burst));

  // The note server goes away for a second in the middle of the burst.
  ASSERT_TRUE(notes_->WaitForCalls(kUsers + kTexts / 3, seconds(60)));
  notes_->Stop();
  std::this_thread::sleep_for(seconds(1));
  ASSERT_TRUE(notes_->Restart());

  const auto deadline = std::chrono::steady_clock::now() + seconds(90);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mu);
      if (attempts.size() >= kTexts) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  telegram_->SetFaultHook(nullptr);

  // One reply attempt per text, in the order sent: none lost, none twice
  // (a close before the answer included).
  std::vector<Attempt> replies;
  {
    std::lock_guard lock(mu);
    replies = attempts;
    EXPECT_GT(faults, kTexts / 20);
  }
  EXPECT_EQ(replies.size(), static_cast<size_t>(kTexts));
  for (size_t i = 0; i < std::min(replies.size(), size_t{kTexts}); ++i) {
    ASSERT_EQ(replies[i].chat_id, std::to_string(kFirstChat + i))
        << "reply attempt " << i;
  }
  // Every text is accounted for: it became exactly one memo, named in its
  // reply, or it was answered "Failed to create memo" (while the note server
  // was away) and no memo holds it; never both, never neither. The calls of
  // the note server came in the order of the texts.
  std::vector<std::vector<std::string>> memos(kTexts);
  int last = -1;
  for (const FakeNoteServer::Call& call : notes_->calls()) {
    if (!call.content.starts_with("text ")) continue;
    const int i = std::stoi(call.content.substr(5));
    ASSERT_GE(i, 0);
    ASSERT_LT(i, kTexts);
    EXPECT_GT(i, last) << "call for text " << i << " out of order or repeated";
    last = i;
    if (!call.memo.empty()) memos[i].push_back(call.memo);
  }
  int created = 0, failed = 0;
  for (size_t i = 0; i < std::min(replies.size(), size_t{kTexts}); ++i) {
    const std::string& reply = replies[i].text;
    if (reply == "Failed to create memo") {
      ++failed;
      EXPECT_TRUE(memos[i].empty())
          << "text " << i << " failed but became " << memos[i].front();
      continue;
    }
    ++created;
    ASSERT_EQ(memos[i].size(), 1u)
        << "text " << i << " answered \"" << reply << "\"";
    EXPECT_EQ(reply, "Memo created with " + memos[i].front()) << "text " << i;
  }
  EXPECT_EQ(created + failed, kTexts);
  EXPECT_GT(created, 0);

  // Still serving, within bounded memory.
  EXPECT_EQ(Say(1, "after the storm").rfind("Memo created with memos/", 0), 0u);
  EXPECT_GT(telegram_->replies().size(), replies_before);
  const long peak_kb = bot.StatusKb("VmHWM:");
  EXPECT_GT(peak_kb, 0);
  EXPECT_LT(peak_kb, kPeakRssLimitKb);
}

}  // namespace
}  // namespace tarnwick::e2e
