// The benchmark: runs the real tarnwick binary and two floor clients that do
// the same requests with no bot logic (the same-library floor over the bot's
// libraries, the bare floor over the thinnest ones) against the benchmark's
// own single-threaded fakes, and prints their figures, the bot's ratios to
// both floors, and each target as met or NOT MET. Usage:
// tarnwick_bench [runs [bot [floor [bare floor]]]]: five runs by default, of
// the binaries built with it unless others are named (by absolute path: each
// starts in a fresh working directory). Run it pinned to one CPU (bench/run
// does) so that the subject and the fakes share it.
//
// One run measures, each with fresh fakes and a fresh process, in an order
// that rotates from run to run: each subject's start (fork to the first
// getUpdates), its threads, memory and CPU while idle for 20 s, then a burst
// of texts; the bot is measured twice, without and with BINDINGS_DB (as the
// package runs it, and as the burst's targets hold it); and the bot again
// with its replies held until 1024 updates wait in its queue (peak
// memory). The burst: 20 users bind with
// "/start <token>", then 2000 texts spread over them are made available at
// once, served in getUpdates batches of 100. A burst in which any text did
// not become exactly one memo with its sender's token and exactly one reply,
// in order per chat, is reported INVALID.
//
// Each run then takes the burst alone (no idle time) through fresh bots of
// the options' configurations: every option off, MARKDOWN on, both again
// with texts of ten formatting entities, EDITS with BINDINGS_DB on, and
// BINDINGS_DB alone (whose file keeps every update taken). It reports what
// each costs beside every option off, per run and as the median of the
// runs' differences; BINDINGS_DB's CPU per update has a target (at most
// 1.15 times every option off), the others none.
//
// Then the slow pace, the common case, through the bot (with and without
// BINDINGS_DB, whose CPU per text has a target of 1.15 times) and the bare
// floor:
// once the users are bound, 64 texts one at a time, each sent 200 to 500 ms
// (the same pseudo-random pauses for both) after the previous reply came,
// so that the subject waits in its long poll every time: the reply latency
// from the moment the text was made available, and the subject's CPU over
// the whole pace per text; INVALID as a burst is. And the bot started on
// bindings files of 0, 10 k, 100 k and 1 M bindings (made once per
// benchmark by the bot's own database code, then filled directly): its
// start, its idle RSS, its peak above that (the transient of loading), and
// the time from SIGTERM to its end when idle. Both have targets of their
// own. BENCH_ONLY=burst,slow,bindings (any of them) takes only those parts,
// for trials.

#include <fmt/format.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "bench/bindings_file.h"
#include "bench/bot_api_fake.h"
#include "bench/note_fake.h"
#include "markdown/message.h"
#include "telegram/types.h"
#include "tests/e2e/bot_process.h"
#include "tests/fakes/test_ca.h"

namespace tarnwick::bench {
namespace {

using e2e::BotProcess;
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
BotApiFake::Text TextOf(int user, std::string text) {
  BotApiFake::Text t;
  t.from = UserId(user);
  t.chat = UserId(user);
  t.text = std::move(text);
  return t;
}

// Text(k) with ten formatting entities over its words, as a formatted
// message of ordinary length carries them: the text and its entities.
struct FormattedText {
  std::string text;
  std::vector<telegram::MessageEntity> entities;
};
FormattedText Formatted(int text) {
  static const char* const kTypes[] = {
      "bold",   "italic",        "code",      "text_link", "underline",
      "italic", "strikethrough", "text_link", "bold",      "code"};
  FormattedText f;
  f.text = Text(text) + ", with a few more words to format: one two three";
  // The text is ASCII: its bytes are its UTF-16 code units.
  size_t start = 0;
  for (const char* type : kTypes) {
    while (f.text[start] == ' ') ++start;
    size_t end = f.text.find(' ', start);
    if (end == std::string::npos) end = f.text.size();
    telegram::MessageEntity e;
    e.type = type;
    e.offset = static_cast<int64_t>(start);
    e.length = static_cast<int64_t>(end - start);
    if (e.type == "text_link")
      e.url = fmt::format("https://example.com/{}", text);
    f.entities.push_back(std::move(e));
    start = end;
  }
  return f;
}
std::string EntitiesJson(const std::vector<telegram::MessageEntity>& entities) {
  std::string json;
  for (const telegram::MessageEntity& e : entities) {
    json += fmt::format(R"({}{{"type":"{}","offset":{},"length":{})",
                        json.empty() ? "[" : ",", e.type, e.offset, e.length);
    if (!e.url.empty()) json += fmt::format(R"(,"url":"{}")", e.url);
    json += "}";
  }
  return json + "]";
}

// How a burst is taken: the bot's options (lines added to its .env), the
// texts it is sent, and whether the subject is measured idle first.
struct Burst {
  std::string dotenv;
  bool entities = false;  // each text carries ten formatting entities
  bool markdown = false;  // memos hold the Markdown of the entities
  bool idle = true;
};

// The burst's k-th text, and the memo content it must make.
BotApiFake::Text BurstText(const Burst& burst, int k) {
  BotApiFake::Text t = TextOf(SenderOf(k), Text(k));
  t.message_id = k + 1;
  if (!burst.entities) return t;
  FormattedText f = Formatted(k);
  t.text = std::move(f.text);
  t.entities = EntitiesJson(f.entities);
  return t;
}
std::string MemoContent(const Burst& burst, int k) {
  if (!burst.entities) return Text(k);
  const FormattedText f = Formatted(k);
  return burst.markdown ? markdown::RenderMessage(f.text, f.entities, nullptr)
                        : f.text;
}

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

std::string LoadAverage() {
  std::string one, five, fifteen;
  std::ifstream("/proc/loadavg") >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// CPU time (user + system) of each thread of `pid`, in nanoseconds, by
// thread ID, from the per-thread schedstat: /proc/<pid>/stat counts in
// 10 ms ticks, too coarse for an idle figure of a few milliseconds.
std::map<int, int64_t> ThreadCpuNs(pid_t pid) {
  std::map<int, int64_t> cpu;
  std::error_code ec;
  const std::string tasks = fmt::format("/proc/{}/task", pid);
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    int64_t ns = 0;
    std::ifstream(task.path() / "schedstat") >> ns;
    cpu[std::atoi(task.path().filename().c_str())] = ns;
  }
  return cpu;
}

int64_t CpuNs(pid_t pid) {
  int64_t total = 0;
  for (const auto& [tid, ns] : ThreadCpuNs(pid)) total += ns;
  return total;
}

std::string ThreadName(pid_t pid, int tid) {
  std::string name;
  std::getline(std::ifstream(fmt::format("/proc/{}/task/{}/comm", pid, tid)),
               name);
  return name;
}

// The fakes of one measurement.
struct Fakes {
  std::unique_ptr<BotApiFake> api;
  std::unique_ptr<NoteFake> notes;
  int64_t CpuNs() const { return api->CpuNs() + notes->CpuNs(); }
  int64_t Wakeups() const { return api->wakeups() + notes->wakeups(); }
};

Fakes StartFakes(const fakes::TestCa& ca) {
  std::map<std::string, std::string> tokens;
  for (int u = 0; u < kUsers; ++u) tokens[UserToken(u)] = Nickname(u);
  auto api = BotApiFake::Start(kBotToken, ca);
  auto notes = NoteFake::Start(tokens);
  if (!api || !notes) {
    fmt::print(stderr, "cannot start the fakes: {}\n",
               (!api ? api.error() : notes.error()).text());
    std::exit(2);
  }
  return {std::move(*api), std::move(*notes)};
}

// One program under measurement.
struct Subject {
  std::string name;
  std::string binary;
  std::string started;  // its line on standard error once it serves
};

std::unique_ptr<BotProcess> Launch(const Subject& subject, const Fakes& fakes,
                                   const fakes::TestCa& ca,
                                   std::string_view options = "") {
  const std::string addr = fakes.notes->address();
  return std::make_unique<BotProcess>(BotProcess::Options{
      .binary = subject.binary,
      .dotenv = fmt::format("SERVER_ADDR={}\nBOT_TOKEN={}\n{}", addr, kBotToken,
                            options),
      .env = {{"HTTPS_PROXY", fakes.api->proxy_url()},
              {"SSL_CERT_FILE", ca.ca_file()},
              {"SERVER_ADDR", addr},
              {"BOT_TOKEN", kBotToken}}});
}

// Binds the users; false if a greeting did not come.
bool Bind(BotApiFake& api) {
  std::vector<BotApiFake::Text> starts;
  for (int u = 0; u < kUsers; ++u)
    starts.push_back(TextOf(u, "/start " + UserToken(u)));
  api.AddTexts(starts);
  return api.WaitForReplies(kUsers, seconds(20));
}

// Why the burst's first `texts` texts are not what the bot must do, or ""
// when every one became one memo with its sender's token and one reply, in
// order per chat, and every user was greeted first.
std::string CheckBurst(const Fakes& fakes, const Burst& burst,
                       int texts = kTexts) {
  std::map<std::string, std::vector<NoteFake::Call>> memos;  // by content
  for (NoteFake::Call& call : fakes.notes->calls()) {
    if (call.method == "/velnor.api.v1.MemoService/CreateMemo")
      memos[call.content].push_back(std::move(call));
  }
  if (memos.size() != static_cast<size_t>(texts))
    return fmt::format("{} distinct memo contents", memos.size());
  std::map<std::string, std::vector<std::string>> want;  // chat -> replies
  for (int u = 0; u < kUsers; ++u)
    want[std::to_string(UserId(u))].push_back("Hello " + Nickname(u) + "!");
  for (int k = 0; k < texts; ++k) {
    const std::vector<NoteFake::Call>& made = memos[MemoContent(burst, k)];
    if (made.size() != 1)
      return fmt::format("text {} made {} memos", k, made.size());
    if (made[0].authorization != "Bearer " + UserToken(SenderOf(k)))
      return fmt::format("text {} was saved without its sender's token", k);
    want[std::to_string(UserId(SenderOf(k)))].push_back("Memo created with " +
                                                        made[0].memo);
  }
  std::map<std::string, std::vector<std::string>> got;
  for (const BotApiFake::Reply& reply : fakes.api->replies())
    got[reply.chat_id].push_back(reply.text);
  for (const auto& [chat, texts] : want) {
    if (got[chat] != texts)
      return "the replies to chat " + chat + " differ from the memos made";
  }
  if (got.size() != want.size()) return "replies went to other chats";
  return "";
}

// The CPU time of rendering one text as the bot's memo content with
// Markdown on, in microseconds: a burst text without entities, and one with
// ten. Measured in this process, away from the fakes and the machine's
// network stack, over enough texts to be steady.
std::pair<double, double> RenderCost() {
  constexpr int kRenders = 20'000;
  const auto cost = [](bool entities) {
    std::vector<FormattedText> texts;
    for (int k = 0; k < kTexts; ++k) {
      FormattedText f = Formatted(k);
      if (!entities) f = {Text(k), {}};
      texts.push_back(std::move(f));
    }
    size_t bytes = 0;  // keeps the work from being optimised away
    timespec before, after;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
    for (int i = 0; i < kRenders; ++i) {
      const FormattedText& f = texts[i % kTexts];
      bytes += markdown::RenderMessage(f.text, f.entities, nullptr).size();
    }
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
    if (bytes == 0) std::abort();
    const double ns = (after.tv_sec - before.tv_sec) * 1e9 +
                      static_cast<double>(after.tv_nsec - before.tv_nsec);
    return ns / 1e3 / kRenders;
  };
  return {cost(false), cost(true)};
}

// The figures of one subject in one run.
struct Figures {
  double start_ms = 0;  // fork to the first getUpdates
  double threads = 0;   // at idle
  double idle_rss_mb = 0;
  double idle_cpu_ms = 0;      // over kIdle, every thread
  double idle_own_cpu_ms = 0;  // over kIdle, the threads gRPC did not name
  std::string idle_by_thread;  // "name 0.12 ms, ..." for threads that ran
  std::string thread_names;    // "name x3, ..." of every thread at idle
  double wall_ms = 0;
  double per_s = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  double cpu_us = 0;  // per update
  double peak_rss_mb = 0;
  double api_connections = 0;
  double fakes_cpu_us = 0;   // per update, the fakes' own threads
  double fakes_wakeups = 0;  // per update, of the fakes' threads
  std::string invalid;       // why the burst is invalid, if it is
};

// Starts `subject`, measures it idle (if `burst` asks) and through the
// burst.
Figures MeasureBurst(const fakes::TestCa& ca, const Subject& subject,
                     const Burst& burst) {
  Fakes fakes = StartFakes(ca);
  Figures f;
  const Clock::time_point forked = Clock::now();
  std::unique_ptr<BotProcess> process =
      Launch(subject, fakes, ca, burst.dotenv);
  if (!fakes.api->WaitForPolls(1, seconds(20)) ||
      !process->WaitForStderr(subject.started)) {
    f.invalid = subject.name + " did not start: " + process->Stderr();
    return f;
  }
  f.start_ms = Ms(*fakes.api->first_poll_at() - forked);
  const pid_t pid = process->pid();
  std::this_thread::sleep_for(milliseconds(500));
  f.idle_rss_mb = process->StatusKb("VmRSS:") / 1024.0;
  if (burst.idle) {
    std::string name;
    std::getline(std::ifstream(fmt::format("/proc/{}/comm", pid)), name);
    const std::map<int, int64_t> before = ThreadCpuNs(pid);
    std::this_thread::sleep_for(kIdle);
    const std::map<int, int64_t> after = ThreadCpuNs(pid);
    f.threads = static_cast<double>(after.size());
    std::map<std::string, int> names;
    for (const auto& [tid, ns] : after) ++names[ThreadName(pid, tid)];
    for (const auto& [thread, n] : names) {
      f.thread_names += fmt::format(
          "{}{} x{}", f.thread_names.empty() ? "" : ", ", thread, n);
    }
    for (const auto& [tid, ns] : after) {
      const auto was = before.find(tid);
      const int64_t used = ns - (was == before.end() ? 0 : was->second);
      f.idle_cpu_ms += used / 1e6;
      if (used == 0) continue;
      const std::string thread = ThreadName(pid, tid);
      if (thread == name) f.idle_own_cpu_ms += used / 1e6;
      f.idle_by_thread +=
          fmt::format("{}{} {:.3f} ms", f.idle_by_thread.empty() ? "" : ", ",
                      thread, used / 1e6);
    }
  }
  if (!Bind(*fakes.api)) {
    f.invalid = "the users were not greeted";
    return f;
  }

  std::vector<BotApiFake::Text> texts;
  for (int k = 0; k < kTexts; ++k) texts.push_back(BurstText(burst, k));
  const int64_t cpu_before = CpuNs(pid);
  const int64_t fakes_before = fakes.CpuNs();
  const int64_t wakeups_before = fakes.Wakeups();
  fakes.api->AddTexts(texts);
  const bool done = fakes.api->WaitForReplies(kUsers + kTexts, seconds(120));
  const int64_t cpu_after = CpuNs(pid);
  const int64_t fakes_after = fakes.CpuNs();
  const int64_t wakeups_after = fakes.Wakeups();
  std::this_thread::sleep_for(milliseconds(200));  // Lets a duplicate show.

  const std::vector<BotApiFake::Clock::time_point> served =
      fakes.api->served_at();
  const std::vector<BotApiFake::Reply> replies = fakes.api->replies();
  f.invalid = done ? CheckBurst(fakes, burst) : "not every text was answered";
  if (!f.invalid.empty()) return f;
  std::vector<double> latencies;
  for (int k = kUsers; k < kUsers + kTexts; ++k)
    latencies.push_back(Ms(replies[k].at - served[k]));
  std::sort(latencies.begin(), latencies.end());
  f.wall_ms = Ms(replies[kUsers + kTexts - 1].at - served[kUsers]);
  f.per_s = kTexts / (f.wall_ms / 1000);
  f.p50_ms = latencies[latencies.size() / 2];
  f.p99_ms = latencies[latencies.size() * 99 / 100];
  f.cpu_us = (cpu_after - cpu_before) / 1e3 / kTexts;
  f.fakes_cpu_us = (fakes_after - fakes_before) / 1e3 / kTexts;
  f.fakes_wakeups =
      static_cast<double>(wakeups_after - wakeups_before) / kTexts;
  f.peak_rss_mb = process->StatusKb("VmHWM:") / 1024.0;
  f.api_connections = fakes.api->connections();
  // Ends it as an operator would, so that a profiler it runs under can
  // write its report.
  kill(pid, SIGTERM);
  process->WaitExit(seconds(30));
  return f;
}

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
  if (!process->WaitForStderr(bot.started) || !Bind(*fakes.api)) {
    q.invalid = "the bot did not start and greet";
    return q;
  }
  fakes.api->HoldReplies(true);
  std::vector<BotApiFake::Text> texts;
  for (int k = 0; k < kQueueTexts; ++k)
    texts.push_back(TextOf(SenderOf(k), Text(k)));
  fakes.api->AddTexts(texts);

  // The poller stops fetching once the queue is full: wait until the count
  // of updates served holds still.
  const auto count_served = [&] {
    const auto served = fakes.api->served_at();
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
  fakes.api->HoldReplies(false);
  if (!fakes.api->WaitForReplies(kUsers + kQueueTexts, seconds(120)))
    q.invalid = "the queued updates were not all answered";
  return q;
}

// The slow pace: texts one at a time, each a pause after the previous reply,
// so that the subject waits in its long poll every time.
constexpr int kSlowTexts = 64;

// The pauses before each text of the slow pace, from 200 to 500 ms, the
// same pseudo-random sequence for every subject and run.
const std::vector<milliseconds>& SlowPauses() {
  static const std::vector<milliseconds> pauses = [] {
    std::minstd_rand random(18);
    std::vector<milliseconds> v;
    for (int k = 0; k < kSlowTexts; ++k)
      v.push_back(milliseconds(200 + random() % 301));
    return v;
  }();
  return pauses;
}

// The figures of one subject at the slow pace.
struct SlowFigures {
  std::vector<double> latencies_ms;  // by text
  double p50_ms = 0;
  double p99_ms = 0;      // of one run's few texts, near the slowest
  double handoff_us = 0;  // p50 of text available to its poll answered
  double cpu_us = 0;      // per text, every thread, pauses included
  std::string invalid;
};

double Percentile(std::vector<double> v, int percent) {
  std::sort(v.begin(), v.end());
  return v[v.size() * percent / 100];
}

// Starts `subject`, binds the users and sends it the slow pace's texts.
// A text's latency runs from the moment it was made available to the
// moment its reply arrived: the subject is parked in a long poll, which the
// fake answers as soon as the text is there, so this is what a user waits;
// the moment the fake served it would leave out the fake's own hand-off,
// which is the same for every subject and is reported beside it.
SlowFigures MeasureSlow(const fakes::TestCa& ca, const Subject& subject,
                        std::string_view options = "") {
  Fakes fakes = StartFakes(ca);
  SlowFigures f;
  std::unique_ptr<BotProcess> process = Launch(subject, fakes, ca, options);
  if (!process->WaitForStderr(subject.started) || !Bind(*fakes.api)) {
    f.invalid = subject.name + " did not start and greet";
    return f;
  }
  const pid_t pid = process->pid();
  std::vector<Clock::time_point> added;
  Clock::time_point replied = fakes.api->replies().back().at;
  const int64_t cpu_before = CpuNs(pid);
  for (int k = 0; k < kSlowTexts; ++k) {
    std::this_thread::sleep_until(replied + SlowPauses()[k]);
    added.push_back(Clock::now());
    fakes.api->AddTexts({BurstText(Burst{}, k)});
    if (!fakes.api->WaitForReplies(kUsers + k + 1, seconds(20))) {
      f.invalid = fmt::format("text {} was not answered", k);
      return f;
    }
    replied = fakes.api->replies().back().at;
  }
  const int64_t cpu_after = CpuNs(pid);
  std::this_thread::sleep_for(milliseconds(200));  // Lets a duplicate show.
  f.invalid = CheckBurst(fakes, Burst{}, kSlowTexts);
  if (!f.invalid.empty()) return f;

  const std::vector<BotApiFake::Reply> replies = fakes.api->replies();
  const std::vector<Clock::time_point> served = fakes.api->served_at();
  std::vector<double> handoffs_us;
  for (int k = 0; k < kSlowTexts; ++k) {
    f.latencies_ms.push_back(Ms(replies[kUsers + k].at - added[k]));
    handoffs_us.push_back(Ms(served[kUsers + k] - added[k]) * 1e3);
  }
  f.p50_ms = Percentile(f.latencies_ms, 50);
  f.p99_ms = Percentile(f.latencies_ms, 99);
  f.handoff_us = Percentile(handoffs_us, 50);
  f.cpu_us = (cpu_after - cpu_before) / 1e3 / kSlowTexts;
  kill(pid, SIGTERM);
  process->WaitExit(seconds(30));
  return f;
}

// The bindings run: the bot started on files of these many bindings.
constexpr std::array<int64_t, 4> kBindingCounts = {0, 10'000, 100'000,
                                                   1'000'000};
constexpr size_t kNoBindings = 0, kMillion = 3;  // indices of kBindingCounts

// The bindings files, made once and read by every run (the bot only reads
// the file at start, and is never sent a /start, so it stays as made).
struct BindingsFiles {
  std::unique_ptr<PrivateDir> dir;
  std::array<std::string, kBindingCounts.size()> paths;
  std::array<double, kBindingCounts.size()> bytes_per_binding{};
};

BindingsFiles MakeBindingsFiles() {
  BindingsFiles files;
  auto dir = PrivateDir::Make();
  if (!dir) {
    fmt::print(stderr, "{}\n", dir.error().text());
    std::exit(2);
  }
  files.dir = std::move(*dir);
  for (size_t i = 0; i < kBindingCounts.size(); ++i) {
    const int64_t n = kBindingCounts[i];
    files.paths[i] = fmt::format("{}/bindings-{}.db", files.dir->path(), n);
    const Clock::time_point began = Clock::now();
    if (Result<void> made = WriteBindingsFile(files.paths[i], n); !made) {
      fmt::print(stderr, "{}\n", made.error().text());
      std::exit(2);
    }
    const auto bytes = std::filesystem::file_size(files.paths[i]);
    if (n > 0) files.bytes_per_binding[i] = static_cast<double>(bytes) / n;
    fmt::print("bindings file of {} made in {:.0f} ms: {} bytes\n", n,
               Ms(Clock::now() - began), bytes);
  }
  return files;
}

// The figures of the bot started on one bindings file.
struct BindingsFigures {
  double start_ms = 0;  // fork to the first getUpdates
  double idle_rss_mb = 0;
  double peak_above_idle_mb = 0;  // VmHWM - VmRSS at idle
  double stop_ms = 0;             // SIGTERM to the end of the process
  std::string invalid;
};

// Sends the process SIGTERM and waits for it to end, at most `limit`; the
// milliseconds it took, or nothing if it did not end. Waits on a pidfd, which
// turns readable the moment the process ends, not at a polling tick.
std::optional<double> StopMs(BotProcess& process, milliseconds limit) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, process.pid(), 0));
  if (fd < 0) return std::nullopt;
  pollfd ended = {.fd = fd, .events = POLLIN, .revents = 0};
  const Clock::time_point sent = Clock::now();
  kill(process.pid(), SIGTERM);
  const int ready = poll(&ended, 1, static_cast<int>(limit.count()));
  const Clock::time_point at = Clock::now();
  close(fd);
  process.WaitExit(seconds(1));
  if (ready != 1) return std::nullopt;
  return Ms(at - sent);
}

// Starts the bot on the bindings file `path`, measures its start and its
// memory once idle, then stops it as an operator would.
BindingsFigures MeasureBindings(const fakes::TestCa& ca, const Subject& bot,
                                const std::string& path) {
  Fakes fakes = StartFakes(ca);
  BindingsFigures f;
  const Clock::time_point forked = Clock::now();
  std::unique_ptr<BotProcess> process =
      Launch(bot, fakes, ca, fmt::format("BINDINGS_DB={}\n", path));
  if (!fakes.api->WaitForPolls(1, seconds(20)) ||
      !process->WaitForStderr(bot.started)) {
    f.invalid = "the bot did not start: " + process->Stderr();
    return f;
  }
  f.start_ms = Ms(*fakes.api->first_poll_at() - forked);
  std::this_thread::sleep_for(milliseconds(500));
  const long rss_kb = process->StatusKb("VmRSS:");
  f.idle_rss_mb = rss_kb / 1024.0;
  f.peak_above_idle_mb = (process->StatusKb("VmHWM:") - rss_kb) / 1024.0;
  const std::optional<double> stop = StopMs(*process, seconds(30));
  if (!stop) {
    f.invalid = "the bot did not end on SIGTERM";
    return f;
  }
  f.stop_ms = *stop;
  return f;
}

// The bot twice: as configured by default, and with BINDINGS_DB as the
// package runs it, whose file keeps every update taken.
enum Who { kBot, kBotFile, kFloor, kBare, kSubjects };
constexpr std::array<const char*, kSubjects> kNames = {"bot", "bot+db", "floor",
                                                       "bare"};
// What each subject's burst sets in its .env.
constexpr std::array<const char*, kSubjects> kDotEnvs = {
    "", "BINDINGS_DB=bindings.db\n", "", ""};
// The subjects of the slow pace: its pauses make the same-library floor too
// long a wait for what it would add.
constexpr std::array<Who, 2> kSlowSubjects = {kBot, kBare};

// The bot's configurations that the options' figures compare, each through
// the burst alone.
enum Option {
  kOff,
  kMarkdown,
  kOffEntities,
  kMarkdownEntities,
  kEdits,
  kComments,
  kBindingsDb,
  kOutbox,
  kOptions
};
struct OptionBurst {
  const char* name;
  Burst burst;
};
const std::array<OptionBurst, kOptions>& OptionBursts() {
  static const std::array<OptionBurst, kOptions> bursts = {
      OptionBurst{"all off", {.dotenv = "", .idle = false}},
      OptionBurst{"MARKDOWN", {.dotenv = "MARKDOWN=true\n", .idle = false}},
      OptionBurst{"all off, 10 entities",
                  {.dotenv = "", .entities = true, .idle = false}},
      OptionBurst{"MARKDOWN, 10 entities",
                  {.dotenv = "MARKDOWN=true\n",
                   .entities = true,
                   .markdown = true,
                   .idle = false}},
      OptionBurst{
          "EDITS+BINDINGS_DB",
          {.dotenv = "EDITS=true\nBINDINGS_DB=bindings.db\n", .idle = false}},
      OptionBurst{"COMMENTS", {.dotenv = "COMMENTS=true\n", .idle = false}},
      // These two are held idle as well, to show what OUTBOX costs there.
      OptionBurst{"BINDINGS_DB",
                  {.dotenv = "BINDINGS_DB=bindings.db\n", .idle = true}},
      OptionBurst{
          "OUTBOX+BINDINGS_DB",
          {.dotenv = "OUTBOX=true\nBINDINGS_DB=bindings.db\n", .idle = true}}};
  return bursts;
}

// One run of every measurement.
struct Run {
  std::array<Figures, kSubjects> burst;
  QueueFigures queue;
  std::array<Figures, kOptions> options;
  std::array<SlowFigures, kSubjects> slow;  // of kSlowSubjects only
  SlowFigures slow_db;                      // the bot's, with BINDINGS_DB
  std::array<BindingsFigures, kBindingCounts.size()> bindings;
  std::string load;  // the load average when the run began
  bool valid() const {
    const auto ok = [](const auto& f) { return f.invalid.empty(); };
    return std::ranges::all_of(burst, ok) && std::ranges::all_of(options, ok) &&
           queue.invalid.empty() && std::ranges::all_of(slow, ok) &&
           ok(slow_db) && std::ranges::all_of(bindings, ok);
  }
};

void PrintBurst(const char* name, const Figures& f) {
  if (!f.invalid.empty()) {
    fmt::print("  {:<6} INVALID: {}\n", name, f.invalid);
    return;
  }
  fmt::print(
      "  {:<6} start {:.1f} ms, {:.0f} threads, idle RSS {:.1f} MB, idle CPU "
      "{:.3f} ms per {} s ({:.3f} ms own threads)\n"
      "         burst: wall {:.1f} ms, {:.0f} updates/s, latency p50 {:.2f} ms "
      "p99 {:.2f} ms, CPU {:.1f} us/update, peak RSS {:.1f} MB, {:.0f} Bot "
      "API connections\n"
      "         fakes: {:.1f} us CPU and {:.2f} wake-ups per update\n",
      name, f.start_ms, f.threads, f.idle_rss_mb, f.idle_cpu_ms, kIdle.count(),
      f.idle_own_cpu_ms, f.wall_ms, f.per_s, f.p50_ms, f.p99_ms, f.cpu_us,
      f.peak_rss_mb, f.api_connections, f.fakes_cpu_us, f.fakes_wakeups);
  fmt::print("         threads: {}\n", f.thread_names);
  if (!f.idle_by_thread.empty())
    fmt::print("         idle CPU by thread: {}\n", f.idle_by_thread);
}

// True if the fakes' CPU in the bot's burst exceeds a fifth of the bot's.
bool FakesTooCostly(const Run& run) {
  return run.burst[kBot].fakes_cpu_us > run.burst[kBot].cpu_us / 5;
}

void PrintRun(const Run& run) {
  for (int who = 0; who < kSubjects; ++who)
    PrintBurst(kNames[who], run.burst[who]);
  if (run.burst[kBot].invalid.empty() && FakesTooCostly(run)) {
    fmt::print(
        "  FLAG   the fakes spent {:.1f} us per update, more than a fifth of "
        "the bot's {:.1f} us: this run measures the fakes\n",
        run.burst[kBot].fakes_cpu_us, run.burst[kBot].cpu_us);
  }
  if (!run.queue.invalid.empty()) {
    fmt::print("  queue  INVALID: {}\n", run.queue.invalid);
  } else {
    fmt::print("  queue  peak RSS {:.1f} MB with {} updates queued\n",
               run.queue.peak_rss_mb, run.queue.queued);
  }
  for (int o = 0; o < kOptions; ++o) {
    const Figures& f = run.options[o];
    if (!f.invalid.empty()) {
      fmt::print("  option {}: INVALID: {}\n", OptionBursts()[o].name,
                 f.invalid);
      continue;
    }
    fmt::print(
        "  option {:<22} CPU {:.1f} us/update, wall {:.1f} ms, {:.0f} "
        "updates/s, latency p99 {:.2f} ms, peak RSS {:.1f} MB\n",
        OptionBursts()[o].name, f.cpu_us, f.wall_ms, f.per_s, f.p99_ms,
        f.peak_rss_mb);
  }
}

void PrintSlowRun(const Run& run) {
  for (const Who who : kSlowSubjects) {
    const SlowFigures& f = run.slow[who];
    if (!f.invalid.empty()) {
      fmt::print("  slow   {:<6} INVALID: {}\n", kNames[who], f.invalid);
      continue;
    }
    fmt::print(
        "  slow   {:<6} latency p50 {:.3f} ms p99 {:.3f} ms (of it the "
        "fake's hand-off p50 {:.0f} us), CPU {:.1f} us/text\n",
        kNames[who], f.p50_ms, f.p99_ms, f.handoff_us, f.cpu_us);
  }
}

void PrintBindingsRun(const Run& run) {
  for (size_t i = 0; i < kBindingCounts.size(); ++i) {
    const BindingsFigures& f = run.bindings[i];
    if (!f.invalid.empty()) {
      fmt::print("  bindings {:>7}: INVALID: {}\n", kBindingCounts[i],
                 f.invalid);
      continue;
    }
    fmt::print(
        "  bindings {:>7}: start {:.1f} ms, idle RSS {:.1f} MiB, peak {:.1f} "
        "MiB above idle, SIGTERM to exit {:.1f} ms\n",
        kBindingCounts[i], f.start_ms, f.idle_rss_mb, f.peak_above_idle_mb,
        f.stop_ms);
  }
}

// The median and the spread (lowest, highest) of one figure over the runs.
struct Spread {
  double median = 0, low = 0, high = 0;
};

Spread Over(const std::vector<Run>& runs,
            const std::function<double(const Run&)>& pick) {
  std::vector<double> v;
  for (const Run& run : runs) v.push_back(pick(run));
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {median, v.front(), v.back()};
}

std::string Show(const Spread& s, const char* unit, int digits = 1) {
  return fmt::format("{:.{}f}{} [{:.{}f}..{:.{}f}]", s.median, digits, unit,
                     s.low, digits, s.high, digits);
}

// One target's line: what it asks, the figure it is held to, met or not.
void PrintTarget(std::string_view what, std::string_view figure, bool met) {
  fmt::print("  {:<50} {:<22} {}\n", what, figure, met ? "met" : "NOT MET");
}

void PrintSummary(const std::vector<Run>& runs) {
  fmt::print("\nmedian [lowest..highest] of {} valid runs\n", runs.size());
  struct Row {
    const char* label;
    double Figures::*field;
    const char* unit;
    int digits;
  };
  const Row rows[] = {
      {"start to first getUpdates", &Figures::start_ms, " ms", 1},
      {"threads at idle", &Figures::threads, "", 0},
      {"idle RSS", &Figures::idle_rss_mb, " MiB", 1},
      {"idle CPU per 20 s", &Figures::idle_cpu_ms, " ms", 3},
      {"  of it the own threads", &Figures::idle_own_cpu_ms, " ms", 3},
      {"burst wall time", &Figures::wall_ms, " ms", 0},
      {"updates/s", &Figures::per_s, "", 0},
      {"latency p50", &Figures::p50_ms, " ms", 2},
      {"latency p99", &Figures::p99_ms, " ms", 2},
      {"CPU per update", &Figures::cpu_us, " us", 1},
      {"peak RSS (burst)", &Figures::peak_rss_mb, " MiB", 1},
      {"Bot API connections", &Figures::api_connections, "", 0},
      {"fakes' CPU per update", &Figures::fakes_cpu_us, " us", 1},
      {"fakes' wake-ups per update", &Figures::fakes_wakeups, "", 2},
  };
  fmt::print("  {:<28}", "");
  for (const char* name : kNames) fmt::print(" {:<28}", name);
  fmt::print("\n");
  for (const Row& row : rows) {
    fmt::print("  {:<28}", row.label);
    for (int who = 0; who < kSubjects; ++who) {
      fmt::print(
          " {:<28}",
          Show(
              Over(runs, [&](const Run& r) { return r.burst[who].*row.field; }),
              row.unit, row.digits));
    }
    fmt::print("\n");
  }
  const Spread queue =
      Over(runs, [](const Run& r) { return r.queue.peak_rss_mb; });
  fmt::print("  {:<28} {}\n", "peak RSS, 1024 queued", Show(queue, " MiB"));

  // Ratios within each run, where the bot and the floors met the same load
  // on the machine, then their median and spread.
  const auto ratio = [&](double Figures::*field, Who floor, Who bot = kBot) {
    return Over(runs, [=](const Run& r) {
      return r.burst[bot].*field / r.burst[floor].*field;
    });
  };
  fmt::print("\nbot / floor (median [lowest..highest] of the runs' ratios)\n");
  fmt::print("  {:<28} {:<28} {:<28}\n", "", "bare floor",
             "same-library floor");
  for (const auto& [label, field] :
       {std::pair{"wall time", &Figures::wall_ms},
        std::pair{"CPU per update", &Figures::cpu_us},
        std::pair{"peak RSS (burst)", &Figures::peak_rss_mb},
        std::pair{"start to first getUpdates", &Figures::start_ms}}) {
    fmt::print("  {:<28} {:<28} {:<28}\n", label,
               Show(ratio(field, kBare), " x", 2),
               Show(ratio(field, kFloor), " x", 2));
  }

  fmt::print(
      "\noptions: the burst alone on fresh bots (median [lowest..highest] of "
      "the runs; differences to every option off taken within each run)\n");
  const auto option = [&](Option o, double Figures::*field) {
    return Over(runs, [=](const Run& r) { return r.options[o].*field; });
  };
  const auto extra = [&](Option o, Option base, double Figures::*field) {
    return Over(runs, [=](const Run& r) {
      return r.options[o].*field - r.options[base].*field;
    });
  };
  const auto report = [](std::string_view what, std::string figure) {
    fmt::print("  {:<50} {}\n", what, figure);
  };
  report("CPU per update, all off, plain texts",
         Show(option(kOff, &Figures::cpu_us), " us"));
  report("  MARKDOWN on, plain texts",
         fmt::format("{}, difference {}",
                     Show(option(kMarkdown, &Figures::cpu_us), " us"),
                     Show(extra(kMarkdown, kOff, &Figures::cpu_us), " us")));
  report("CPU per update, all off, ten entities",
         Show(option(kOffEntities, &Figures::cpu_us), " us"));
  report(
      "  MARKDOWN on, ten entities",
      fmt::format("{}, difference {}",
                  Show(option(kMarkdownEntities, &Figures::cpu_us), " us"),
                  Show(extra(kMarkdownEntities, kOffEntities, &Figures::cpu_us),
                       " us")));
  const auto [plain_us, formatted_us] = RenderCost();
  report("  Markdown of one text, in this process alone",
         fmt::format("{:.2f} us plain, {:.2f} us with ten entities", plain_us,
                     formatted_us));
  // The figures `rows` of option `o` beside option `base`, a line each.
  struct Line {
    const char* label;
    double Figures::*field;
    const char* unit;
    int digits;
  };
  const auto beside = [&](std::string_view title, Option o, Option base,
                          std::initializer_list<Line> rows) {
    fmt::print("  {}\n", title);
    for (const Line& row : rows) {
      report(
          fmt::format("    {}", row.label),
          fmt::format("{} / {}, difference {}",
                      Show(option(o, row.field), row.unit, row.digits),
                      Show(option(base, row.field), row.unit, row.digits),
                      Show(extra(o, base, row.field), row.unit, row.digits)));
    }
  };
  beside("EDITS and BINDINGS_DB on / all off, the burst's", kEdits, kOff,
         {{"CPU per update", &Figures::cpu_us, " us", 1},
          {"wall time", &Figures::wall_ms, " ms", 0},
          {"updates/s", &Figures::per_s, "", 0},
          {"latency p99", &Figures::p99_ms, " ms", 2},
          {"peak RSS", &Figures::peak_rss_mb, " MiB", 1}});

  beside("COMMENTS on / all off, the burst's (no text a reply)", kComments,
         kOff,
         {{"CPU per update", &Figures::cpu_us, " us", 1},
          {"wall time", &Figures::wall_ms, " ms", 0},
          {"latency p99", &Figures::p99_ms, " ms", 2},
          {"peak RSS", &Figures::peak_rss_mb, " MiB", 1}});

  report("CPU per update, BINDINGS_DB on / all off",
         fmt::format("{} / {}, difference {}",
                     Show(option(kBindingsDb, &Figures::cpu_us), " us"),
                     Show(option(kOff, &Figures::cpu_us), " us"),
                     Show(extra(kBindingsDb, kOff, &Figures::cpu_us), " us")));
  beside("OUTBOX and BINDINGS_DB on / BINDINGS_DB on", kOutbox, kBindingsDb,
         {{"CPU per update", &Figures::cpu_us, " us", 1},
          {"peak RSS", &Figures::peak_rss_mb, " MiB", 1},
          {"idle CPU per 20 s", &Figures::idle_cpu_ms, " ms", 3},
          {"threads at idle", &Figures::threads, "", 0}});

  const int flagged = static_cast<int>(std::ranges::count_if(
      runs, [](const Run& r) { return FakesTooCostly(r); }));
  if (flagged > 0) {
    fmt::print(
        "\nFLAG: in {} of the runs the fakes spent more than a fifth of the "
        "bot's CPU\n",
        flagged);
  }

  // Each target is held to the bot with BINDINGS_DB, as the package runs
  // it; the bot without the file is shown beside.
  fmt::print("\ntargets (bot+db; the bot without BINDINGS_DB in brackets)\n");
  const auto held = [&](std::string_view what, double Figures::*field,
                        double limit) {
    const Spread with = ratio(field, kBare, kBotFile);
    const Spread without = ratio(field, kBare, kBot);
    PrintTarget(what,
                fmt::format("{:.2f} x ({:.2f} x)", with.median, without.median),
                with.median <= limit);
  };
  held("wall time for the burst <= 1.2 x bare floor", &Figures::wall_ms, 1.2);
  held("CPU per update <= 1.4 x bare floor", &Figures::cpu_us, 1.4);
  const Spread db_cpu = Over(runs, [](const Run& r) {
    return r.options[kBindingsDb].cpu_us / r.options[kOff].cpu_us;
  });
  PrintTarget("burst CPU per update with BINDINGS_DB <= 1.15 x without",
              fmt::format("{:.2f} x", db_cpu.median), db_cpu.median <= 1.15);
  const auto absolute = [&](std::string_view what, double Figures::*field,
                            double limit, std::string_view unit, int digits) {
    const Spread with =
        Over(runs, [=](const Run& r) { return r.burst[kBotFile].*field; });
    const Spread without =
        Over(runs, [=](const Run& r) { return r.burst[kBot].*field; });
    PrintTarget(what,
                fmt::format("{:.{}f}{} ({:.{}f}{})", with.median, digits, unit,
                            without.median, digits, unit),
                with.median <= limit);
  };
  absolute("peak RSS of the burst <= 16 MiB", &Figures::peak_rss_mb, 16, " MiB",
           1);
  PrintTarget("peak RSS with 1024 updates queued <= 16 MiB",
              fmt::format("{:.1f} MiB", queue.median), queue.median <= 16);
  absolute("threads at idle <= 8", &Figures::threads, 8, "", 0);
  held("start to first getUpdates <= 1.0 x bare floor", &Figures::start_ms,
       1.0);
  const Spread idle =
      Over(runs, [](const Run& r) { return r.burst[kBot].idle_cpu_ms; });
  PrintTarget(fmt::format("idle CPU < 2 ms per {} s", kIdle.count()),
              fmt::format("{:.3f} ms", idle.median), idle.median < 2);
  const Spread own =
      Over(runs, [](const Run& r) { return r.burst[kBot].idle_own_cpu_ms; });
  PrintTarget("  none of it from the bot's own threads (every run)",
              fmt::format("{:.3f} ms at most", own.high), own.high == 0);
  const double most_connections =
      std::ranges::max(
          runs, {}, [](const Run& r) { return r.burst[kBot].api_connections; })
          .burst[kBot]
          .api_connections;
  PrintTarget("<= 2 connections to the Bot API (every run)",
              fmt::format("{:.0f}", most_connections), most_connections <= 2);
}

void PrintSlowSummary(const std::vector<Run>& runs) {
  fmt::print(
      "\nslow pace: {} texts one at a time, each 200 to 500 ms after the "
      "previous reply (median [lowest..highest] of {} valid runs)\n",
      kSlowTexts, runs.size());
  fmt::print("  {:<28}", "");
  for (const Who who : kSlowSubjects) fmt::print(" {:<28}", kNames[who]);
  fmt::print("\n");
  for (const auto& [label, field, unit, digits] :
       {std::tuple{"latency p50", &SlowFigures::p50_ms, " ms", 3},
        std::tuple{"latency p99 of each run", &SlowFigures::p99_ms, " ms", 3},
        std::tuple{"CPU per text", &SlowFigures::cpu_us, " us", 1},
        std::tuple{"  fake's hand-off p50", &SlowFigures::handoff_us, " us",
                   0}}) {
    fmt::print("  {:<28}", label);
    for (const Who who : kSlowSubjects) {
      fmt::print(
          " {:<28}",
          Show(Over(runs, [&](const Run& r) { return r.slow[who].*field; }),
               unit, digits));
    }
    fmt::print("\n");
  }
  // Every run's latencies together: the tail of one run's few is too thin.
  fmt::print("  {:<28}", "all runs' latencies p50/p99");
  for (const Who who : kSlowSubjects) {
    std::vector<double> all;
    for (const Run& r : runs)
      all.insert(all.end(), r.slow[who].latencies_ms.begin(),
                 r.slow[who].latencies_ms.end());
    fmt::print(" {:<28}",
               fmt::format("{:.3f}/{:.3f} ms of {}", Percentile(all, 50),
                           Percentile(all, 99), all.size()));
  }
  fmt::print("\n");

  // Ratios within each run, then their median and spread.
  const auto ratio = [&](double SlowFigures::*field) {
    return Over(runs, [=](const Run& r) {
      return r.slow[kBot].*field / r.slow[kBare].*field;
    });
  };
  for (const auto& [label, field] :
       {std::pair{"bot / bare, latency p50", &SlowFigures::p50_ms},
        std::pair{"bot / bare, CPU per text", &SlowFigures::cpu_us}}) {
    fmt::print("  {:<28} {}\n", label, Show(ratio(field), " x", 2));
  }
  const Spread db_cpu = Over(runs, [](const Run& r) {
    return r.slow_db.cpu_us / r.slow[kBot].cpu_us;
  });
  fmt::print("  {:<28} {} ({} with the file)\n", "BINDINGS_DB / without, CPU",
             Show(db_cpu, " x", 2),
             Show(Over(runs, [](const Run& r) { return r.slow_db.cpu_us; }),
                  " us", 1));
  fmt::print("\ntargets at the slow pace\n");
  const Spread latency = ratio(&SlowFigures::p50_ms);
  const Spread db_latency = Over(runs, [](const Run& r) {
    return r.slow_db.p50_ms / r.slow[kBare].p50_ms;
  });
  PrintTarget("latency p50 with BINDINGS_DB <= 1.2 x bare floor",
              fmt::format("{:.2f} x ({:.2f} x without)", db_latency.median,
                          latency.median),
              db_latency.median <= 1.2);
  const Spread cpu = ratio(&SlowFigures::cpu_us);
  PrintTarget("CPU per text <= 1.3 x bare floor",
              fmt::format("{:.2f} x", cpu.median), cpu.median <= 1.3);
  PrintTarget("CPU per text with BINDINGS_DB <= 1.15 x without",
              fmt::format("{:.2f} x", db_cpu.median), db_cpu.median <= 1.15);
}

void PrintBindingsSummary(const std::vector<Run>& runs,
                          const BindingsFiles& files) {
  fmt::print(
      "\nbindings: the bot started on a file of N bindings, idle (median "
      "[lowest..highest] of {} valid runs; differences to N = 0 taken within "
      "each run)\n",
      runs.size());
  const auto figure = [&](size_t i, double BindingsFigures::*field) {
    return Over(runs, [=](const Run& r) { return r.bindings[i].*field; });
  };
  const auto above_none = [&](size_t i, double BindingsFigures::*field) {
    return Over(runs, [=](const Run& r) {
      return r.bindings[i].*field - r.bindings[kNoBindings].*field;
    });
  };
  fmt::print("  {:>9} {:<26} {:<26} {:<26} {:<26} {:<26} {}\n", "N",
             "start to first getUpdates", "idle RSS", "idle RSS above N = 0",
             "peak above idle", "SIGTERM to exit", "file");
  for (size_t i = 0; i < kBindingCounts.size(); ++i) {
    fmt::print(
        "  {:>9} {:<26} {:<26} {:<26} {:<26} {:<26} {}\n", kBindingCounts[i],
        Show(figure(i, &BindingsFigures::start_ms), " ms"),
        Show(figure(i, &BindingsFigures::idle_rss_mb), " MiB"),
        Show(above_none(i, &BindingsFigures::idle_rss_mb), " MiB"),
        Show(figure(i, &BindingsFigures::peak_above_idle_mb), " MiB"),
        Show(figure(i, &BindingsFigures::stop_ms), " ms"),
        i == kNoBindings
            ? std::string("")
            : fmt::format("{:.1f} B/binding", files.bytes_per_binding[i]));
  }

  fmt::print("\ntargets of the bindings\n");
  const Spread start = figure(kMillion, &BindingsFigures::start_ms);
  PrintTarget("start-up at 1M <= 300 ms",
              fmt::format("{:.0f} ms", start.median), start.median <= 300);
  // Linear: what a million add is at most 1.25 times ten times what 100 k
  // add, with 20 ms of slack, so that the noise of two small differences
  // (ten times the smaller's) cannot fail a start that is fast anyway.
  const Spread grown = above_none(kMillion, &BindingsFigures::start_ms);
  const Spread grown_tenth = above_none(2, &BindingsFigures::start_ms);
  const double allowed = 12.5 * grown_tenth.median + 20;
  PrintTarget("start-up linear: +1M <= 12.5 x +100k + 20 ms",
              fmt::format("{:.0f} of {:.0f} ms", grown.median, allowed),
              grown.median <= allowed);
  const Spread table = above_none(kMillion, &BindingsFigures::idle_rss_mb);
  const double bytes = table.median * 1024 * 1024 / 1e6;
  PrintTarget("idle RSS per binding at 1M <= 64 B",
              fmt::format("{:.0f} B", bytes), bytes <= 64);
  const Spread transient =
      above_none(kMillion, &BindingsFigures::peak_above_idle_mb);
  PrintTarget(
      "loading transient at 1M <= 25% of the table",
      fmt::format("{:.1f} of {:.1f} MiB", transient.median, table.median / 4),
      transient.median <= table.median / 4);
  const Spread stop = above_none(kMillion, &BindingsFigures::stop_ms);
  PrintTarget("SIGTERM to exit at 1M <= that at 0 + 50 ms",
              fmt::format("{:+.1f} ms", stop.median), stop.median <= 50);
  fmt::print(
      "  (+N: start-up with N bindings less that with none; the table: idle "
      "RSS at 1M less that at 0, per binding above; the transient: peak less "
      "idle RSS at 1M, less the same at 0)\n");
}

// The parts of a run to take: all of them unless BENCH_ONLY names some
// ("burst", "slow", "bindings", separated by commas), for trials of one.
struct Parts {
  bool burst = true;  // the burst, idle figures, the queue and the options
  bool slow = true;
  bool bindings = true;
};

Parts PartsFromEnvironment() {
  const char* only = std::getenv("BENCH_ONLY");
  if (only == nullptr || *only == 0) return {};
  Parts parts = {.burst = false, .slow = false, .bindings = false};
  std::string_view names = only;
  while (!names.empty()) {
    const size_t comma = std::min(names.find(','), names.size());
    const std::string_view name = names.substr(0, comma);
    names.remove_prefix(std::min(comma + 1, names.size()));
    bool* part = name == "burst"      ? &parts.burst
                 : name == "slow"     ? &parts.slow
                 : name == "bindings" ? &parts.bindings
                                      : nullptr;
    if (part == nullptr) {
      fmt::print(stderr, "BENCH_ONLY: no part is named \"{}\"\n", name);
      std::exit(2);
    }
    *part = true;
  }
  return parts;
}

// The CPUs this process may run on, as "0" or "0-3,5".
std::string Affinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  std::string cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    int end = c;
    while (end + 1 < CPU_SETSIZE && CPU_ISSET(end + 1, &set)) ++end;
    cpus += fmt::format(
        "{}{}", cpus.empty() ? "" : ",",
        end == c ? fmt::format("{}", c) : fmt::format("{}-{}", c, end));
    c = end;
  }
  return cpus;
}

}  // namespace
}  // namespace tarnwick::bench

int main(int argc, char** argv) {
  using namespace tarnwick::bench;
  const int count = argc > 1 ? std::atoi(argv[1]) : 5;
  const Parts parts = PartsFromEnvironment();
  auto ca = tarnwick::fakes::TestCa::Create();
  if (!ca) {
    fmt::print(stderr, "cannot make the test CA: {}\n", ca.error().text());
    return 2;
  }
  const std::array<Subject, kSubjects> subjects = {
      Subject{"bot", argc > 2 ? argv[2] : TARNWICK_BINARY,
              "INFO tarnwick started"},
      Subject{"bot+db", argc > 2 ? argv[2] : TARNWICK_BINARY,
              "INFO tarnwick started"},
      Subject{"floor", argc > 3 ? argv[3] : FLOOR_BINARY, "floor started"},
      Subject{"bare", argc > 4 ? argv[4] : BARE_FLOOR_BINARY, "floor started"}};
  fmt::print("bot, floors and fakes on CPU {}; load {}\n", Affinity(),
             LoadAverage());
  const BindingsFiles files =
      parts.bindings ? MakeBindingsFiles() : BindingsFiles{};
  std::vector<Run> valid;
  bool all_valid = true;
  for (int i = 0; i < count; ++i) {
    Run run;
    run.load = LoadAverage();
    fmt::print("run {}/{} (load {})\n", i + 1, count, run.load);
    std::fflush(stdout);
    if (parts.burst) {
      for (int k = 0; k < kSubjects; ++k) {
        const int who = (i + k) % kSubjects;
        run.burst[who] =
            MeasureBurst(**ca, subjects[who], Burst{.dotenv = kDotEnvs[who]});
      }
      run.queue = MeasureQueue(**ca, subjects[kBot]);
      for (int k = 0; k < kOptions; ++k) {
        const int o = (i + k) % kOptions;
        run.options[o] =
            MeasureBurst(**ca, subjects[kBot], OptionBursts()[o].burst);
      }
      PrintRun(run);
    }
    if (parts.slow) {
      for (size_t k = 0; k < kSlowSubjects.size(); ++k) {
        const Who who = kSlowSubjects[(i + k) % kSlowSubjects.size()];
        run.slow[who] = MeasureSlow(**ca, subjects[who]);
      }
      run.slow_db =
          MeasureSlow(**ca, subjects[kBot], "BINDINGS_DB=bindings.db\n");
      PrintSlowRun(run);
    }
    if (parts.bindings) {
      for (size_t k = 0; k < kBindingCounts.size(); ++k) {
        const size_t n = (i + k) % kBindingCounts.size();
        run.bindings[n] = MeasureBindings(**ca, subjects[kBot], files.paths[n]);
      }
      PrintBindingsRun(run);
    }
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
  if (parts.burst) PrintSummary(valid);
  if (parts.slow) PrintSlowSummary(valid);
  if (parts.bindings) PrintBindingsSummary(valid, files);
  fmt::print("\nload at the end {}\n", LoadAverage());
  return all_valid ? 0 : 1;
}
