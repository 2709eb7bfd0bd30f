// A burst of updates while the Telegram side fails about one request in ten
// in varied ways and the note server goes away once: nothing may be lost or
// handled twice, and the bot must keep serving.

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
  std::mutex mu;
  std::vector<std::string> attempts;
  int requests = 0, faults = 0;
  telegram_->SetFaultHook([&](std::string_view method,
                              const fakes::HttpRequest& request)
                              -> std::optional<fakes::HttpResponse> {
    std::unique_lock lock(mu);
    if (method == "sendMessage") {
      auto parts = fakes::ParseMultipart(
          request.Header("content-type").value_or(""), request.body);
      attempts.push_back(parts && !parts->empty() ? parts->front().value : "?");
    }
    if (++requests % 10 != 0) return std::nullopt;
    const int n = faults++;
    lock.unlock();
    if (n % 7 == 6) {  // an answer that comes only after a few seconds
      std::this_thread::sleep_for(seconds(3));
      return std::nullopt;
    }
    fakes::HttpResponse fault = Fault(n);
    // libcurl sends a request again by itself when a reused connection
    // closes before any answer, so such a close would show here as a second
    // attempt the bot never made; replies get the other faults.
    if (method == "sendMessage" &&
        fault.fault == fakes::HttpResponse::Fault::kClose) {
      fault = Fault(0);
    }
    return fault;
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

  // One reply attempt per text, in the order sent: none lost, none twice.
  std::vector<std::string> want;
  for (int i = 0; i < kTexts; ++i)
    want.push_back(std::to_string(kFirstChat + i));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(attempts.size(), want.size());
    for (size_t i = 0; i < std::min(attempts.size(), want.size()); ++i) {
      ASSERT_EQ(attempts[i], want[i]) << "reply attempt " << i;
    }
    EXPECT_GT(faults, kTexts / 20);
  }
  // Every memo that was created was created once, in order.
  int last = -1;
  int created = 0;
  for (const FakeNoteServer::Call& call : notes_->calls()) {
    if (!call.content.starts_with("text ")) continue;
    const int i = std::stoi(call.content.substr(5));
    EXPECT_GT(i, last) << "memo for text " << i << " out of order or repeated";
    last = i;
    created += call.memo.empty() ? 0 : 1;
  }
  EXPECT_GT(created, kTexts / 2);

  // Still serving, within bounded memory.
  EXPECT_EQ(Say(1, "after the storm").rfind("Memo created with memos/", 0), 0u);
  EXPECT_GT(telegram_->replies().size(), replies_before);
  const long peak_kb = bot.StatusKb("VmHWM:");
  EXPECT_GT(peak_kb, 0);
  EXPECT_LT(peak_kb, kPeakRssLimitKb);
}

}  // namespace
}  // namespace tarnwick::e2e
