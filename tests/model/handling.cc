#include "tests/model/handling.h"

#include "markdown/kept_text.h"
#include "markdown/origin.h"

namespace tarnwick::model {

using fakes::FakeNoteServer;

const std::map<std::string, std::string>& Tokens() {
  static const auto* tokens = new std::map<std::string, std::string>{
      {"tok-a", "Alice"}, {"tok b", "Bob"}, {"tok-nameless", ""}};
  return *tokens;
}

std::string Authorization(const FakeNoteServer::Call& call) {
  auto it = call.metadata.find("authorization");
  return it == call.metadata.end() ? "<none>" : it->second;
}

bool ContentFits(const telegram::Message& message, bool markdown,
                 std::string_view content) {
  if (!markdown || (message.entities.empty() && !message.forward_origin)) {
    return content == message.text;
  }
  const std::string line =
      message.forward_origin
          ? markdown::RenderForwardOrigin(*message.forward_origin)
          : std::string();
  if (!line.empty()) {
    if (!content.starts_with(line)) return false;
    content.remove_prefix(line.size());
    if (!message.text.empty()) {
      if (!content.starts_with("\n\n")) return false;
      content.remove_prefix(2);
    }
  }
  return markdown::TextNotKept(message.text, message.entities, content).empty();
}

std::string Handling::Check(const telegram::Message& message, bool markdown,
                            Records& records,
                            const std::vector<FakeNoteServer::Call>& calls,
                            const std::string& answer) {
  std::string violation;
  const std::string expected =
      Expected(message, markdown, records, calls, violation);
  if (violation.empty() && answer != expected) {
    violation = "the answer \"" + answer + "\", not \"" + expected + "\"";
  }
  return violation;
}

std::string Handling::Expected(const telegram::Message& message, bool markdown,
                               Records& records,
                               const std::vector<FakeNoteServer::Call>& calls,
                               std::string& violation) {
  const std::string& text = message.text;
  const int64_t user = message.from->id;
  if (text.starts_with("/start ")) {
    const std::string token = text.substr(7);
    if (calls.size() > 1) violation = "more than one GetAuthStatus";
    for (const FakeNoteServer::Call& call : calls) {
      if (call.method != kGetAuthStatus || !call.request.empty() ||
          call.metadata.size() != 1 ||
          Authorization(call) != "Bearer " + token) {
        violation = "the GetAuthStatus call";
      }
    }
    const auto accepted = Tokens().find(token);
    if (accepted == Tokens().end()) return "Invalid access token";
    if (calls.size() != 1) violation = "no GetAuthStatus for a good token";
    bindings_[user] = token;
    return "Hello " + accepted->second + "!";
  }
  const auto bound = bindings_.find(user);
  if (bound == bindings_.end()) {
    if (!calls.empty()) violation = "a call for an unbound sender";
    return "Please start the bot with /start <access_token>";
  }
  if (text.empty()) {
    if (!calls.empty()) violation = "a call for an empty text";
    return "Please input memo content";
  }
  if (calls.size() != 1 || calls[0].method != kCreateMemo ||
      calls[0].metadata.size() != 1 ||
      Authorization(calls[0]) != "Bearer " + bound->second ||
      calls[0].memo.empty()) {
    violation = "the CreateMemo call";
    return "";
  }
  if (!ContentFits(message, markdown, calls[0].content)) {
    violation = "the memo's content";
  }
  Remember(records, message, calls[0].memo, calls[0].content, Made::kText);
  return "Memo created with " + calls[0].memo;
}

void Handling::Remember(Records& records, const telegram::Message& message,
                        const std::string& memo, const std::string& content,
                        Made made) {
  owners_[memo] = message.from->id;
  contents_[memo] = content;
  if (made == Made::kFile && !message.media_group_id.empty()) return;
  const auto key = std::pair(message.chat.id, message.message_id);
  auto [it, added] = records.by_message.try_emplace(key);
  if (added) it->second.seq = records.count++;
  it->second = {memo, message.from->id, it->second.seq, made};
}

const std::string* Handling::Bound(int64_t user) const {
  const auto it = bindings_.find(user);
  return it == bindings_.end() ? nullptr : &it->second;
}

}  // namespace tarnwick::model
