/*
 * Replays the bot's decision for one message and compares it with the calls and the answer seen.
 * Check asks Expected for the right answer; Expected walks the cases in order (/start, no binding,
 * empty text, comment, new memo), checks the calls of the case it lands in and updates the model
 * as it goes. Bindings live in the object and Records with the caller, so messages must be checked
 * in the order they were handled, or later ones are judged against the wrong state.
 */
#include "tests/model/handling.h"

#include "markdown/kept_text.h"
#include "markdown/origin.h"

namespace tarnwick::model {

using fakes::FakeNoteServer;

const std::map<std::string, std::string>& Tokens() {
  // Held by pointer and never freed, so no destructor runs at exit. The nameless token is accepted
  // and gives the greeting "Hello !".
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
  // The origin's line must come first, and a blank line must part it from a non-empty text: for a
  // line L and the text "hi", the content starts with L and two newlines. Only the remainder is
  // compared with the text.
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

std::string Handling::Check(const telegram::Message& message,
                            const Options& options, Records& records,
                            const std::vector<FakeNoteServer::Call>& calls,
                            const SentMessage& answer) {
  std::string violation;
  const std::string expected =
      Expected(message, options, records, calls, answer.message_id, violation);
  // A violation in the calls goes ahead of a wrong answer, since Expected may return an empty
  // string after finding one.
  if (violation.empty() && answer.text != expected) {
    violation = "the answer \"" + answer.text + "\", not \"" + expected + "\"";
  }
  return violation;
}

std::string Handling::Expected(const telegram::Message& message,
                               const Options& options, Records& records,
                               const std::vector<FakeNoteServer::Call>& calls,
                               int64_t answer_id, std::string& violation) {
  const std::string& text = message.text;
  const int64_t user = message.from->id;
  if (text.starts_with("/start ")) {
    // All that follows the seven characters of "/start " is the token, spaces included: "/start
    // tok b" gives "tok b".
    const std::string token = text.substr(7);
    if (calls.size() > 1) violation = "more than one GetAuthStatus";
    for (const FakeNoteServer::Call& call : calls) {
      if (call.method != kGetAuthStatus || !call.request.empty() ||
          call.metadata.size() != 1 ||
          Authorization(call) != "Bearer " + token) {
        violation = "the GetAuthStatus call";
      }
    }
    // A refused token may come with one call or none and leaves an earlier binding in place; a
    // good one needs exactly one call.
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
  const auto with_token = [&](const FakeNoteServer::Call& call) {
    return call.metadata.size() == 1 &&
           Authorization(call) == "Bearer " + bound->second;
  };
  bool sure = false;
  const Record* replied =
      options.comments ? Replied(records, message, sure) : nullptr;
  size_t memo_call = 0;
  // While `sure` is false the bot may have dropped the record, so a comment and a plain memo both
  // pass.
  if (replied != nullptr && !calls.empty() &&
      calls[0].method == kCreateMemoComment) {
    const FakeNoteServer::Call& call = calls[0];
    if (!with_token(call) || call.parent != replied->thread) {
      violation = "the CreateMemoComment call";
      return "";
    }
    if (!ContentFits(message, options.markdown, call.content)) {
      violation = "the comment's content";
    }
    if (!call.memo.empty()) {
      if (calls.size() != 1) violation = "a call beside the comment";
      const std::string thread = replied->thread;
      Remember(records, message, call.memo, call.content, Made::kText, true,
               thread, answer_id);
      return "Comment added to " + call.memo;
    }
    // An empty memo name means that the comment was not made. If no call follows, the failure is
    // the answer; otherwise one CreateMemo must follow.
    if (calls.size() == 1) return "Failed to add comment";
    // The thread's memo is gone: its record is forgotten, and the reply
    // becomes a memo.
    Put(records, {message.chat.id, *message.reply_to}, {});
    memo_call = 1;
  } else if (replied != nullptr && sure) {
    violation = "a reply into a thread that made no comment";
    return "";
  }
  // Exactly one successful CreateMemo must end the list: calls[0] normally, calls[1] after a
  // failed comment.
  if (calls.size() != memo_call + 1 || calls[memo_call].method != kCreateMemo ||
      !with_token(calls[memo_call]) || calls[memo_call].memo.empty()) {
    violation = "the CreateMemo call";
    return "";
  }
  const FakeNoteServer::Call& call = calls[memo_call];
  if (!ContentFits(message, options.markdown, call.content)) {
    violation = "the memo's content";
  }
  Remember(records, message, call.memo, call.content, Made::kText,
           options.comments, call.memo, answer_id);
  return "Memo created with " + call.memo;
}

void Handling::Put(Records& records, std::pair<int64_t, int64_t> key,
                   Record record) {
  // A key held before keeps its seq and does not raise count: the third new key gets seq 2, and
  // writing it again leaves 2.
  auto [it, added] = records.by_message.try_emplace(key);
  if (added) it->second.seq = records.count++;
  record.seq = it->second.seq;
  it->second = std::move(record);
}

void Handling::Remember(Records& records, const telegram::Message& message,
                        const std::string& memo, const std::string& content,
                        Made made, bool comments, const std::string& thread,
                        int64_t answer_id) {
  const int64_t owner = message.from->id;
  // Without a thread the memo is its own root. A comment m2 on m1 stores m1, so a reply to m2
  // joins m1 instead of nesting.
  const std::string& root = thread.empty() ? memo : thread;
  if (!memo.empty()) {
    owners_[memo] = owner;
    contents_[memo] = content;
    threads_[memo] = root;
  }
  const auto key = std::pair(message.chat.id, message.message_id);
  if (made == Made::kFile && !message.media_group_id.empty()) {
    if (comments) Put(records, key, {.thread = root, .owner = owner});
  } else {
    Put(records, key,
        {.memo = memo,
         .thread = root,
         .owner = owner,
         .made = made,
         .comment = root != memo});
  }
  if (comments && answer_id != 0) {
    Put(records, {message.chat.id, answer_id},
        {.thread = root, .owner = owner});
  }
}

const Handling::Record* Handling::Replied(const Records& records,
                                          const telegram::Message& message,
                                          bool& sure) {
  sure = false;
  if (!message.reply_to || !message.from) return nullptr;
  const auto it =
      records.by_message.find(std::pair(message.chat.id, *message.reply_to));
  // An empty thread marks a record that was cleared after its memo was gone. A reply to another
  // sender's record is no comment either.
  if (it == records.by_message.end() || it->second.thread.empty() ||
      it->second.owner != message.from->id) {
    return nullptr;
  }
  // The newest record is at distance 1. With count 6000, seq 1001 is still sure at 4999, while seq
  // 1000 at 5000 is not.
  sure = records.count - it->second.seq < kSurelyRecorded;
  return &it->second;
}

const std::string* Handling::Bound(int64_t user) const {
  const auto it = bindings_.find(user);
  // The pointer leads into the map, so a later accepted /start by the same user changes the string
  // behind it.
  return it == bindings_.end() ? nullptr : &it->second;
}

}  // namespace tarnwick::model
