// FakeTelegram plays the Telegram Bot API for tests, benchmarks and the
// sandbox: an HTTPS server with a certificate for the real API host, reached
// through a CONNECT proxy, so a client configured with HTTPS_PROXY and
// SSL_CERT_FILE talks to it exactly as it would to the real service.
//
// It answers getMe for one token, serves queued updates to getUpdates with
// long polling (at most 100 per answer, as Telegram does) from the offset
// asked, never again one that an earlier offset let go of, and records every
// sendMessage. Files added with AddFile are described by getFile and served
// at "/file/bot<token>/<file_path>". A fault hook may replace any answer.
//
// Thread-safe.

#ifndef TARNWICK_TESTS_FAKES_FAKE_TELEGRAM_H_
#define TARNWICK_TESTS_FAKES_FAKE_TELEGRAM_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "error/error.h"
#include "tests/fakes/connect_proxy.h"
#include "tests/fakes/http_server.h"
#include "tests/fakes/test_ca.h"

namespace tarnwick::fakes {

class FakeTelegram {
 public:
  using Clock = std::chrono::steady_clock;

  // One sendMessage as received.
  struct Reply {
    std::string chat_id;  // as sent, in decimal
    std::string text;
    std::vector<std::string> fields;  // names of all form fields, in order
    Clock::time_point at;
    int64_t message_id = 0;  // the sent message's, as answered
  };

  // The ID the fakes of a process give the first message a bot sends;
  // each later one, of any fake, gets the next. Far above the IDs that tests
  // give their own messages.
  static constexpr int64_t kFirstSentId = 1'000'000;

  // One getUpdates as received.
  struct Poll {
    std::vector<std::string> fields;  // "offset=1", "timeout=59", in order
    int64_t offset = 0;
  };

  // A hook that may answer a request in place of the fake (a fault), or
  // return nothing to let the fake answer. `method` is "getUpdates" etc.,
  // or "file/<file_path>" for a download.
  using FaultHook = std::function<std::optional<HttpResponse>(
      std::string_view method, const HttpRequest&)>;

  // Starts the fake for `token`; its certificate comes from `ca`. Its
  // updates are numbered from `first_update_id`: a fake that stands in for
  // an earlier one goes on where that one ended, as Telegram would.
  static Result<std::unique_ptr<FakeTelegram>> Start(
      std::string token, const TestCa& ca, int64_t first_update_id = 1);
  // Starts the fake for `token` over plain HTTP, without a proxy, as a Bot
  // API server of one's own serves; reached at url().
  static Result<std::unique_ptr<FakeTelegram>> StartPlain(std::string token);
  // Stops the proxy and the server before the state they use goes away.
  ~FakeTelegram();

  // The value for HTTPS_PROXY.
  std::string proxy_url() const { return proxy_->url(); }
  // The fake's own address, "http://127.0.0.1:<port>" for a plain one.
  std::string url() const;
  // The CONNECT proxy in front of the fake, to route other hosts through.
  ConnectProxy& proxy() { return *proxy_; }

  // An update (without update_id) carrying a text message from user `from`
  // in chat `chat`.
  static nlohmann::json TextUpdate(int64_t from, int64_t chat,
                                   std::string_view text);

  // Queues a text message from user `from` in chat `chat`; returns its
  // update_id.
  int64_t AddText(int64_t from, int64_t chat, std::string_view text);
  // Queues an update with the given JSON fields; update_id is added.
  int64_t AddUpdate(nlohmann::json update);
  // Queues many updates at once, making them available together.
  void AddUpdates(std::vector<nlohmann::json> updates);
  // Queues an update written as JSON text: `members` is the text of its
  // members without the braces (`"message":{...}`) and may hold what a JSON
  // library refuses to write, such as invalid UTF-8; update_id is added.
  int64_t AddRawUpdate(std::string_view members);

  // Makes the file `file_id` known to getFile, which answers `file_path`
  // and `reported_size` (the size of `bytes` unless given), and served.
  void AddFile(std::string file_id, std::string bytes, std::string file_path,
               std::optional<int64_t> reported_size = std::nullopt);
  // The file paths downloaded so far, in order.
  std::vector<std::string> downloads() const;
  // Every request received so far, whatever its target, in order.
  std::vector<HttpRequest> requests() const { return server_->requests(); }

  // Waits until at least `n` replies arrived or `limit` passed.
  bool WaitForReplies(size_t n, std::chrono::milliseconds limit);
  // Waits until at least `n` getUpdates arrived or `limit` passed.
  bool WaitForPolls(size_t n, std::chrono::milliseconds limit);

  // The highest update_id that a getUpdates offset let go of, one less
  // than the first if none.
  int64_t confirmed() const;
  // The update_id that the next update added gets.
  int64_t next_update_id() const;

  std::vector<Reply> replies() const;
  std::vector<Poll> polls() const;
  // When each update (by position in the order added) was first served.
  std::vector<Clock::time_point> served_at() const;
  // TCP connections that reached the fake API through the proxy.
  int connections() const { return server_->connections(); }

  void SetFaultHook(FaultHook hook);

 private:
  FakeTelegram(std::string token, int64_t first_update_id);
  HttpResponse Handle(const HttpRequest& request);
  HttpResponse GetUpdates(const HttpRequest& request);
  HttpResponse GetFile(const HttpRequest& request);
  HttpResponse ServeFile(const HttpRequest& request);

  struct StoredFile {
    std::string bytes;
    std::string file_path;
    int64_t reported_size = 0;
  };

  const std::string token_;
  std::unique_ptr<HttpServer> server_;
  std::unique_ptr<ConnectProxy> proxy_;

  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  FaultHook fault_;
  int64_t next_update_id_ = 1;
  const int64_t first_id_;
  int64_t confirmed_;
  std::vector<std::string>
      updates_;  // JSON text; update_id = first_id_ + index
  std::vector<Clock::time_point> served_at_;
  std::vector<Reply> replies_;
  std::vector<Poll> polls_;
  std::map<std::string, StoredFile> files_;  // by file_id
  std::vector<std::string> downloads_;
};

}  // namespace tarnwick::fakes

#endif  // TARNWICK_TESTS_FAKES_FAKE_TELEGRAM_H_
