// BotApi is a loopback stand-in for the Bot API that the handling tests and
// the handler fuzz target answer through: it answers getMe for one token,
// getFile for a file ID that scripts the answer (see below), serves each
// file as its own path, and records every sendMessage, download and stray
// request, taken after each update's handling.
//
// A file's ID is a small script: getFile answers it with the ID itself as
// the file_path unless the ID holds "gone" (unknown file), "toobig"
// (Telegram's own size refusal), "huge" (a size over the limit) or
// "nopath" (no file_path).
//
// Thread-safe.

#ifndef TARNWICK_TESTS_MODEL_BOT_API_H_
#define TARNWICK_TESTS_MODEL_BOT_API_H_

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "tests/fakes/http_server.h"
#include "tests/fakes/multipart.h"

namespace tarnwick::model {

// One sendMessage as the fake Bot API received it.
struct SentMessage {
  std::vector<std::string> fields;
  std::string chat_id;
  std::string text;
  int64_t message_id = 0;  // as answered: each one sent gets the next
};

// What the fake Bot API saw while one update was handled.
struct ApiTraffic {
  std::vector<SentMessage> replies;
  std::set<std::string> answered_paths;  // file_path values getFile gave
  std::vector<std::string> downloads;    // decoded paths under /file/bot…/
  std::vector<std::string> strays;       // any other request's target
};

class BotApi {
 public:
  // A Bot API for the bot with `token`.
  explicit BotApi(std::string token) : token_(std::move(token)) {}

  // Answers `request` as described above.
  fakes::HttpResponse Handle(const fakes::HttpRequest& request);

  // What was seen since the last call.
  ApiTraffic TakeTraffic();

 private:
  fakes::HttpResponse GetFile(
      const Result<std::vector<fakes::FormPart>>& parts);

  const std::string token_;
  std::mutex mu_;
  ApiTraffic traffic_;
  int64_t sent_ = 0;  // messages sent so far
};

}  // namespace tarnwick::model

#endif  // TARNWICK_TESTS_MODEL_BOT_API_H_
