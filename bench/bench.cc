// The benchmark: runs the real tarnwick binary, and the floor client that
// does the same requests with no bot logic, against the fakes of the
// end-to-end tests (the TLS Bot API behind the CONNECT proxy, a gRPC note
// server on loopback), and prints their figures, bot ÷ floor, and each target
// as met or not met. Usage: tarnwick_bench [runs [bot [floor]]]: three runs
// by default, of the binaries built with it unless others are named (by
// absolute path: each starts in a fresh working directory).
//
// One run measures, each with fresh fakes and a fresh process: the bot (start
// time, idle memory and CPU, then a burst of texts), the floor (the same),
// and the bot again with its replies held until 1024 updates wait in
// its queue (peak memory). The burst: 20 users bind with "/start <token>",
// then 2000 texts spread over them are made available at once, served in
// getUpdates batches of 100. A burst in which any text did not become
// exactly one memo with its sender's token and exactly one reply, in order
// per chat, is reported INVALID.

#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/bot_process.h"
#include "tests/fakes/fake_note_server.h"
#include "tests/fakes/fake_telegram.h"
#include "tests/fakes/test_ca.h"

namespace tarnwick::bench {
namespace {

using e2e::BotProcess;
using fakes::FakeNoteServer;
using fakes::FakeTelegram;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kBotToken[] = "123456:AAH-bench-bot-token";
constexpr int kUsers = 20;
constexpr int kTexts = 2000;
constexpr int kQueueTexts = 1500;  // More than the queue and a batch hold.
constexpr size_t kQueueCapacity = 1024;
constexpr seconds kIdle{20};

int64_t UserId(int user) { return 1001 + user; }
std::string UserToken(int user) {
  return "bench-token-" + std::to_string(user);
}
std::string Nickname(int user) { return "User " + std::to_string(user); }
int SenderOf(int text) { return text % kUsers; }
std::string Text(int text) {
  return "memo " + std::to_string(text) +
         " of the burst, a line of ordinary length";
}

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// CPU time (user + system) of every thread of `pid`, in nanoseconds, from the
// per-thread schedstat: /proc/<pid>/stat counts in 10 ms ticks, too coarse
// for an idle figure of a few milliseconds.
int64_t CpuNs(pid_t pid) {
  int64_t total = 0;
  std::error_code ec;
  const std::string tasks = fmt::format("/proc/{}/task", pid);
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    int64_t ns = 0;
    std::ifstream(task.path() / "schedstat") >> ns;
    total += ns;
  }
  return total;
}

// CPU time of this process (the fakes run in it), in nanoseconds.
int64_t SelfCpuNs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ns = [](timeval t) {
    return t.tv_sec * 1000000000LL + t.tv_usec * 1000LL;
  };
  return ns(usage.ru_utime) + ns(usage.ru_stime);
}

nlohmann::json TextUpdate(int user, std::string_view text) {
  return FakeTelegram::TextUpdate(UserId(user), UserId(user), text);
}

// The fakes of one measurement.
struct Fakes {
  std::unique_ptr<FakeTelegram> telegram;
  std::unique_ptr<FakeNoteServer> notes;
};

Fakes StartFakes(const fakes::TestCa& ca) {
  std::map<std::string, std::string> tokens;
  for (int u = 0; u < kUsers; ++u) tokens[UserToken(u)] = Nickname(u);
  auto telegram = FakeTelegram::Start(kBotToken, ca);
  auto notes = FakeNoteServer::Start(std::move(tokens));
  if (!telegram || !notes) {
    fmt::print(stderr, "cannot start the fakes: {}\n",
               (!telegram ? telegram.error() : notes.error()).text());
    std::exit(2);
  }
  return {std::move(*telegram), std::move(*notes)};
}

// One program under measurement: the bot or the floor.
struct Subject {
  std::string name;
  std::string binary;
  std::string started;  // its line on standard error once it serves
};

std::unique_ptr<BotProcess> Launch(const Subject& subject, const Fakes& fakes,
                                   const fakes::TestCa& ca) {
  const std::string addr = fakes.notes->address();
  return std::make_unique<BotProcess>(BotProcess::Options{
      .binary = subject.binary,
      .dotenv = fmt::format("SERVER_ADDR={}\nBOT_TOKEN={}\n", addr, kBotToken),
      .env = {{"HTTPS_PROXY", fakes.telegram->proxy_url()},
              {"SSL_CERT_FILE", ca.ca_file()},
              {"SERVER_ADDR", addr},
              {"BOT_TOKEN", kBotToken}}});
}

// Binds the users; false if a greeting did not come.
bool Bind(FakeTelegram& telegram) {
  std::vector<nlohmann::json> starts;
  for (int u = 0; u < kUsers; ++u)
    starts.push_back(TextUpdate(u, "/start " + UserToken(u)));
  telegram.AddUpdates(std::move(starts));
  return telegram.WaitForReplies(kUsers, seconds(20));
}

// Why the burst is not what the bot must do, or "" when every text became
// one memo with its sender's token and one reply, in order per chat, and
// every user was greeted first.
std::string CheckBurst(const Fakes& fakes) {
  std::map<std::string, std::vector<FakeNoteServer::Call>> memos;  // by content
  for (FakeNoteServer::Call& call : fakes.notes->calls()) {
    if (call.method == "/velnor.api.v1.MemoService/CreateMemo") {
      memos[call.content].push_back(std::move(call));
    }
  }
  if (memos.size() != kTexts)
    return fmt::format("{} distinct memo contents", memos.size());
  std::map<std::string, std::vector<std::string>> want;  // chat -> replies
  for (int u = 0; u < kUsers; ++u) {
    want[std::to_string(UserId(u))].push_back("Hello " + Nickname(u) + "!");
  }
  for (int k = 0; k < kTexts; ++k) {
    const std::vector<FakeNoteServer::Call>& made = memos[Text(k)];
    if (made.size() != 1)
      return fmt::format("text {} made {} memos", k, made.size());
    auto auth = made[0].metadata.find("authorization");
    if (auth == made[0].metadata.end() ||
        auth->second != "Bearer " + UserToken(SenderOf(k))) {
      return fmt::format("text {} was saved without its sender's token", k);
    }
    want[std::to_string(UserId(SenderOf(k)))].push_back("Memo created with " +
                                                        made[0].memo);
  }
  std::map<std::string, std::vector<std::string>> got;
  for (const FakeTelegram::Reply& reply : fakes.telegram->replies()) {
    got[reply.chat_id].push_back(reply.text);
  }
  for (const auto& [chat, texts] : want) {
    if (got[chat] != texts)
      return "the replies to chat " + chat + " differ from the memos made";
  }
  if (got.size() != want.size()) return "replies went to other chats";
  return "";
}

// The figures of one subject.
struct Figures {
  double start_ms = 0;
  double idle_rss_mb = 0;
  double idle_cpu_ms = 0;  // over kIdle
  double wall_ms = 0;
  double per_s = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  double cpu_us = 0;  // per update
  double peak_rss_mb = 0;
  double api_connections = 0;
  double note_connections = 0;
  double fakes_cpu_us = 0;  // per update, the fakes' CPU in this process
  std::string invalid;      // why the burst is invalid, if it is
};

// Starts `subject`, measures it idle (for `idle` if non-zero) and through
// the burst.
Figures MeasureBurst(const fakes::TestCa& ca, const Subject& subject,
                     seconds idle) {
  Fakes fakes = StartFakes(ca);
  Figures f;
  const Clock::time_point forked = Clock::now();
  std::unique_ptr<BotProcess> process = Launch(subject, fakes, ca);
  if (!process->WaitForStderr(subject.started)) {
    f.invalid = subject.name + " did not start: " + process->Stderr();
    return f;
  }
  f.start_ms = Ms(Clock::now() - forked);
  const pid_t pid = process->pid();
  fakes.telegram->WaitForPolls(1, seconds(10));
  std::this_thread::sleep_for(milliseconds(500));
  f.idle_rss_mb = process->StatusKb("VmRSS:") / 1024.0;
  if (idle.count() > 0) {
    const int64_t before = CpuNs(pid);
    std::this_thread::sleep_for(idle);
    f.idle_cpu_ms = (CpuNs(pid) - before) / 1e6;
  }
  if (!Bind(*fakes.telegram)) {
    f.invalid = "the users were not greeted";
    return f;
  }

  std::vector<nlohmann::json> texts;
  for (int k = 0; k < kTexts; ++k)
    texts.push_back(TextUpdate(SenderOf(k), Text(k)));
  const int64_t cpu_before = CpuNs(pid);
  const int64_t fakes_before = SelfCpuNs();
  fakes.telegram->AddUpdates(std::move(texts));
  const bool done =
      fakes.telegram->WaitForReplies(kUsers + kTexts, seconds(120));
  const int64_t cpu_after = CpuNs(pid);
  const int64_t fakes_after = SelfCpuNs();
  std::this_thread::sleep_for(milliseconds(200));  // Lets a duplicate show.

  const std::vector<FakeTelegram::Clock::time_point> served =
      fakes.telegram->served_at();
  const std::vector<FakeTelegram::Reply> replies = fakes.telegram->replies();
  f.invalid = done ? CheckBurst(fakes) : "not every text was answered";
  if (!f.invalid.empty()) return f;
  std::vector<double> latencies;
  for (int k = kUsers; k < kUsers + kTexts; ++k) {
    latencies.push_back(Ms(replies[k].at - served[k]));
  }
  std::sort(latencies.begin(), latencies.end());
  f.wall_ms = Ms(replies[kUsers + kTexts - 1].at - served[kUsers]);
  f.per_s = kTexts / (f.wall_ms / 1000);
  f.p50_ms = latencies[latencies.size() / 2];
  f.p99_ms = latencies[latencies.size() * 99 / 100];
  f.cpu_us = (cpu_after - cpu_before) / 1e3 / kTexts;
  f.fakes_cpu_us = (fakes_after - fakes_before) / 1e3 / kTexts;
  f.peak_rss_mb = process->StatusKb("VmHWM:") / 1024.0;
  f.api_connections = fakes.telegram->connections();
  std::vector<std::string> peers;
  for (const FakeNoteServer::Call& call : fakes.notes->calls())
    peers.push_back(call.peer);
  std::sort(peers.begin(), peers.end());
  f.note_connections = std::unique(peers.begin(), peers.end()) - peers.begin();
  // Ends it as an operator would, so that a profiler it runs under can
  // write its report.
  kill(pid, SIGTERM);
  process->WaitExit(seconds(30));
  return f;
}

// Holds every sendMessage until opened, so that updates pile up in the bot.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    opened_cv_.wait(lock, [this] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    opened_cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable opened_cv_;
  bool open_ = false;
};

// The peak memory of the bot once its queue is full.
struct QueueFigures {
  double peak_rss_mb = 0;
  size_t queued = 0;  // updates waiting in the bot when measured
  std::string invalid;
};

QueueFigures MeasureQueue(const fakes::TestCa& ca, const Subject& bot) {
  Fakes fakes = StartFakes(ca);
  QueueFigures q;
  std::unique_ptr<BotProcess> process = Launch(bot, fakes, ca);
  if (!process->WaitForStderr(bot.started) || !Bind(*fakes.telegram)) {
    q.invalid = "the bot did not start and greet";
    return q;
  }
  auto gate = std::make_shared<Gate>();
  // Opens the gate on every way out, before the fakes go.
  struct Opener {
    Gate& gate;
    ~Opener() { gate.Open(); }
  } opener{*gate};
  fakes.telegram->SetFaultHook(
      [gate](std::string_view method, const fakes::HttpRequest&) {
        if (method == "sendMessage") gate->Wait();
        return std::optional<fakes::HttpResponse>();
      });
  std::vector<nlohmann::json> texts;
  for (int k = 0; k < kQueueTexts; ++k)
    texts.push_back(TextUpdate(SenderOf(k), Text(k)));
  fakes.telegram->AddUpdates(std::move(texts));

  // The poller stops fetching once the queue is full: wait until the count
  // of updates served holds still.
  const auto count_served = [&] {
    const auto served = fakes.telegram->served_at();
    return static_cast<size_t>(
        std::count_if(served.begin() + kUsers, served.end(),
                      [](auto t) { return t != Clock::time_point(); }));
  };
  size_t served = 0;
  for (int still = 0, i = 0; still < 10 && i < 300; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    const size_t now = count_served();
    still = now == served ? still + 1 : 0;
    served = now;
  }
  // One is held in the worker; the poller holds the rest of its last batch.
  q.queued = std::min(served - 1, kQueueCapacity);
  if (served < kQueueCapacity + 1)
    q.invalid = fmt::format("only {} updates were fetched", served);
  q.peak_rss_mb = process->StatusKb("VmHWM:") / 1024.0;
  gate->Open();
  if (!fakes.telegram->WaitForReplies(kUsers + kQueueTexts, seconds(120))) {
    q.invalid = "the queued updates were not all answered";
  }
  return q;
}

// One run of the three measurements.
struct Run {
  Figures bot;
  Figures floor;
  QueueFigures queue;
  bool valid() const {
    return bot.invalid.empty() && floor.invalid.empty() &&
           queue.invalid.empty();
  }
};

void PrintBurst(const std::string& name, const Figures& f) {
  if (!f.invalid.empty()) {
    fmt::print("  {:<6} INVALID: {}\n", name, f.invalid);
    return;
  }
  fmt::print(
      "  {:<6} start {:.1f} ms, idle RSS {:.1f} MB, idle CPU {:.2f} ms per {} "
      "s\n"
      "         burst: wall {:.1f} ms, {:.0f} updates/s, latency p50 {:.2f} ms "
      "p99 {:.2f} ms,"
      " CPU {:.1f} us/update, peak RSS {:.1f} MB\n"
      "         connections: Bot API {:.0f}, note server {:.0f}\n",
      name, f.start_ms, f.idle_rss_mb, f.idle_cpu_ms, kIdle.count(), f.wall_ms,
      f.per_s, f.p50_ms, f.p99_ms, f.cpu_us, f.peak_rss_mb, f.api_connections,
      f.note_connections);
}

void PrintRun(const Run& run) {
  PrintBurst("bot", run.bot);
  PrintBurst("floor", run.floor);
  if (run.floor.invalid.empty()) {
    fmt::print(
        "  fakes  {:.1f} us CPU per update during the floor's burst (ceiling "
        "~{:.0f} updates/s per core)\n",
        run.floor.fakes_cpu_us, 1e6 / run.floor.fakes_cpu_us);
  }
  if (!run.queue.invalid.empty()) {
    fmt::print("  queue  INVALID: {}\n", run.queue.invalid);
  } else {
    fmt::print("  queue  peak RSS {:.1f} MB with {} updates queued\n",
               run.queue.peak_rss_mb, run.queue.queued);
  }
}

double Median(const std::vector<Run>& runs,
              const std::function<double(const Run&)>& pick) {
  std::vector<double> v;
  for (const Run& run : runs) v.push_back(pick(run));
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2]
                      : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void PrintMedians(const std::vector<Run>& runs) {
  fmt::print("\nmedian of {} valid runs\n", runs.size());
  const auto median = [&](double Figures::*field, bool bot) {
    return Median(runs,
                  [&](const Run& r) { return (bot ? r.bot : r.floor).*field; });
  };
  Run m;
  for (double Figures::*field :
       {&Figures::start_ms, &Figures::idle_rss_mb, &Figures::idle_cpu_ms,
        &Figures::wall_ms, &Figures::per_s, &Figures::p50_ms, &Figures::p99_ms,
        &Figures::cpu_us, &Figures::peak_rss_mb, &Figures::api_connections,
        &Figures::note_connections, &Figures::fakes_cpu_us}) {
    m.bot.*field = median(field, true);
    m.floor.*field = median(field, false);
  }
  m.queue.peak_rss_mb =
      Median(runs, [](const Run& r) { return r.queue.peak_rss_mb; });
  m.queue.queued = static_cast<size_t>(
      Median(runs, [](const Run& r) { return r.queue.queued; }));
  PrintRun(m);

  // Ratios within each run, where the bot and the floor met the same load
  // on the machine, then their median.
  const double wall_ratio = Median(
      runs, [](const Run& r) { return r.bot.wall_ms / r.floor.wall_ms; });
  const double cpu_ratio =
      Median(runs, [](const Run& r) { return r.bot.cpu_us / r.floor.cpu_us; });
  fmt::print(
      "  bot / floor (median of the runs' ratios): wall time {:.2f}, CPU per "
      "update {:.2f}\n\ntargets\n",
      wall_ratio, cpu_ratio);
  const auto target = [](std::string_view what, std::string figure, bool met) {
    fmt::print("  {:<52} {:<22} {}\n", what, figure, met ? "met" : "NOT MET");
  };
  target("wall time <= 1.05 x floor", fmt::format("{:.2f} x", wall_ratio),
         wall_ratio <= 1.05);
  target("CPU per update <= 1.10 x floor", fmt::format("{:.2f} x", cpu_ratio),
         cpu_ratio <= 1.10);
  const double most_connections = std::ranges::max(runs, {}, [](const Run& r) {
                                    return r.bot.api_connections;
                                  }).bot.api_connections;
  target("<= 2 connections to the Bot API (every run)",
         fmt::format("{:.0f}", most_connections), most_connections <= 2);
  target(fmt::format("idle CPU < 5 ms per {} s", kIdle.count()),
         fmt::format("{:.2f} ms", m.bot.idle_cpu_ms), m.bot.idle_cpu_ms < 5);
  target("peak RSS <= 16 MB with 1024 updates queued",
         fmt::format("{:.1f} MB", m.queue.peak_rss_mb),
         m.queue.peak_rss_mb <= 16);
}

}  // namespace
}  // namespace tarnwick::bench

int main(int argc, char** argv) {
  using namespace tarnwick::bench;
  const int count = argc > 1 ? std::atoi(argv[1]) : 3;
  auto ca = tarnwick::fakes::TestCa::Create();
  if (!ca) {
    fmt::print(stderr, "cannot make the test CA: {}\n", ca.error().text());
    return 2;
  }
  const Subject bot{"bot", argc > 2 ? argv[2] : TARNWICK_BINARY,
                    "INFO tarnwick started"};
  const Subject floor{"floor", argc > 3 ? argv[3] : FLOOR_BINARY,
                      "floor started"};
  std::vector<Run> valid;
  bool all_valid = true;
  for (int i = 1; i <= count; ++i) {
    fmt::print("run {}/{}\n", i, count);
    std::fflush(stdout);
    Run run;
    run.bot = MeasureBurst(**ca, bot, kIdle);
    run.floor = MeasureBurst(**ca, floor, kIdle);
    run.queue = MeasureQueue(**ca, bot);
    PrintRun(run);
    std::fflush(stdout);
    if (run.valid()) {
      valid.push_back(run);
    } else {
      all_valid = false;
    }
  }
  if (valid.empty()) {
    fmt::print("\nno valid run\n");
    return 1;
  }
  PrintMedians(valid);
  return all_valid ? 0 : 1;
}
