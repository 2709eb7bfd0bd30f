// The real bot with ATTACHMENTS on: photos, files and voice notes become
// memos with the file attached, albums become one memo, and every failure
// removes what it created and is answered.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api/v1/memo_service.pb.h"
#include "api/v1/resource_service.pb.h"
#include "tests/e2e/end_to_end.h"
#include "tests/e2e/messages.h"

namespace tarnwick::e2e {
namespace {

namespace fs = std::filesystem;
namespace v1 = velnor::api::v1;
using nlohmann::json;

// `MediaUpdate` uses one number as both the sender's ID and the chat's ID, as in a private chat.
constexpr int64_t kAlice = 11, kBob = 22;
// 20971520 bytes, the number that the expected log lines below spell out, so the two change
// together. A file of exactly this size is still saved; one byte more is refused.
constexpr size_t kLimit = 20 * 1024 * 1024;
// The one reply for a file over the limit, whether the size came from the message, from getFile,
// from counting the download, or from Telegram's own refusal.
constexpr char kTooBig[] = "File is too big to save (limit 20 MB)";
// The sender gets this same text whichever step failed, so the tests tell the steps apart by the
// ERROR line and the calls made to the note server.
constexpr char kFailed[] = "Failed to create memo";
// The reply to a sender who has not bound an access token.
constexpr char kHint[] = "Please start the bot with /start <access_token>";

// Bytes of every value, so that nothing on the way may treat them as text.
std::string Binary(size_t n, unsigned seed = 0) {
  std::string bytes(n, '\0');
  // The cast keeps the low 8 bits. As 7 and 256 share no factor, any 256 bytes in a row hold each
  // value once; a shorter file holds just some of them. Another seed shifts the values: seed 1
  // starts 1, 8, 15, seed 2 starts 2, 9, 16, so files made with different small seeds can be told
  // apart.
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 7 + seed));
  return bytes;
}

// An update carrying a message from `user` in their private chat with the
// fields of `fields` (a photo, a caption...).
json MediaUpdate(int64_t user, json fields) {
  return {{"message", messages::Media(user, 1, std::move(fields))}};
}

using messages::Photo;

// Drives the bot as a user would, through updates and replies, and then reads what the two fakes
// recorded. The records cover the whole test and include calls that a fault hook made fail, so a
// test with several rounds notes the record's length before a round and compares what came after
// it.
class AttachmentsTest : public EndToEndTest {
 protected:
  // A bot with `attachments` as its ATTACHMENTS line (none when empty) and
  // Alice bound.
  BotProcess& StartBound(std::string attachments = "ATTACHMENTS=true") {
    // The switch goes on a line of its own after the common settings. An empty `attachments` adds
    // just a blank line, which leaves the variable out of the file.
    BotProcess& bot =
        StartBot({.dotenv = DotEnv(notes_->address()) + attachments + "\n",
                  .env = Environment()});
    // EXPECT and not ASSERT, here and in `SendBatch`: gtest's ASSERT macros return without a
    // value, so they do not compile in a function that returns one.
    EXPECT_TRUE(bot.WaitForStderr(kStarted)) << bot.Stderr();
    // Binding reaches the note server too, but `Rpcs` leaves that call out, so a test starts from
    // an empty list after this.
    EXPECT_EQ(Say(kAlice, "/start tok-alice"), "Hello Alice!");
    return bot;
  }

  // Sends `updates` in one batch and returns the replies to them.
  std::vector<std::string> SendBatch(std::vector<json> updates) {
    // Counted before the updates go out. Counted later, a quick reply could already be included,
    // and the wait would then be for one reply too many.
    const size_t before = telegram_->replies().size();
    // Read before the move below, after which the vector's size can no longer be relied on.
    const size_t n = updates.size();
    telegram_->AddUpdates(std::move(updates));
    // One reply is expected for each update. After a timeout the test is marked failed but goes
    // on, and the result is then shorter than `updates`.
    EXPECT_TRUE(telegram_->WaitForReplies(before + n, seconds(30)));
    std::vector<std::string> texts;
    // One copy for the whole loop, so its bound and its elements agree even if another reply
    // arrives meanwhile.
    const std::vector<FakeTelegram::Reply> replies = telegram_->replies();
    for (size_t i = before; i < replies.size(); ++i) {
      texts.push_back(replies[i].text);
    }
    return texts;
  }
  std::string Send(json update) {
    std::vector<std::string> replies = SendBatch({update});
    // Calling front() on an empty vector is undefined, so a missing reply becomes a text that no
    // expectation equals.
    return replies.empty() ? "<no reply>" : replies.front();
  }

  // The note-server calls other than GetAuthStatus, as "RPC name".
  std::vector<std::string> Rpcs() const {
    std::vector<std::string> rpcs;
    for (const FakeNoteServer::Call& call : notes_->calls()) {
      // "/velnor.api.v1.MemoService/CreateMemo" becomes "CreateMemo".
      const std::string rpc = call.method.substr(call.method.rfind('/') + 1);
      // Token checks are left out so that the expected lists hold just the calls that save or
      // remove something.
      if (rpc != "GetAuthStatus") rpcs.push_back(rpc);
    }
    return rpcs;
  }

  // The requests of `rpc` received so far, decoded.
  template <typename Request>
  std::vector<Request> Requests(std::string_view rpc) const {
    std::vector<Request> requests;
    for (const FakeNoteServer::Call& call : notes_->calls()) {
      // The slash makes the whole RPC name match, not just the end of a longer one.
      if (!call.method.ends_with("/" + std::string(rpc))) continue;
      Request request;
      // `Request` must be the message type of `rpc`. The wire format carries no type name, so
      // decoding as a wrong type may go unnoticed here.
      EXPECT_TRUE(request.ParseFromString(call.request));
      requests.push_back(std::move(request));
    }
    return requests;
  }

  // The names that the delete calls asked to remove, in order, whether or not the removal
  // succeeded. It accumulates over the whole test.
  std::vector<std::string> Names(std::string_view rpc) const {
    std::vector<std::string> names;
    // Also used for DeleteResource, whose request is decoded as a DeleteMemoRequest. That works as
    // long as both messages carry `name` under the same field number.
    for (const auto& r : Requests<v1::DeleteMemoRequest>(rpc)) {
      names.push_back(r.name());
    }
    return names;
  }
};

// Sends one message of each kind and follows it through the download, the three note-server calls
// and the reply. The cases differ in what the message leaves out, which shows where the name and
// type come from when it gives none.
TEST_F(AttachmentsTest, EachKindOfFileBecomesAMemoWithTheFileAttached) {
  StartBound();
  struct Case {
    std::string kind;
    json fields;  // of the message
    std::string file_id;
    std::string file_path;
    std::string caption;
    std::string filename;
    std::string type;
  };
  // With no file_name, the expected name is the kind, the unique ID and the path's extension:
  // "voice", "Uv1" and "voice/file_4.oga" give "voice_Uv1.oga". The photo and the video note give
  // no MIME type either, and image/jpeg and video/mp4 are expected. The audio gives no file_size,
  // and the resource's size must still be 3000. The animation comes with a `document` for the same
  // file, which must not be saved a second time.
  const Case cases[] = {
      {"photo",
       {{"photo", Photo("p1", 3000)}, {"caption", "whiteboard"}},
       "p1",
       "photos/file_1.jpg",
       "whiteboard",
       "photo_Up1.jpg",
       "image/jpeg"},
      {"document",
       {{"document",
         {{"file_id", "d1"},
          {"file_unique_id", "Ud1"},
          {"file_name", "Report Q3.pdf"},
          {"mime_type", "application/pdf"},
          {"file_size", 3000}}}},
       "d1",
       "documents/file_2.pdf",
       "",
       "Report Q3.pdf",
       "application/pdf"},
      {"audio",
       {{"audio",
         {{"file_id", "a1"},
          {"file_unique_id", "Ua1"},
          {"file_name", "song.mp3"},
          {"mime_type", "audio/mpeg"},
          {"duration", 3}}},
        {"caption", "a song"}},
       "a1",
       "music/file_3.mp3",
       "a song",
       "song.mp3",
       "audio/mpeg"},
      {"voice",
       {{"voice",
         {{"file_id", "v1"},
          {"file_unique_id", "Uv1"},
          {"mime_type", "audio/ogg"},
          {"file_size", 3000}}}},
       "v1",
       "voice/file_4.oga",
       "",
       "voice_Uv1.oga",
       "audio/ogg"},
      {"video",
       {{"video",
         {{"file_id", "vi1"},
          {"file_unique_id", "Uvi1"},
          {"file_name", "clip.mov"},
          {"mime_type", "video/quicktime"},
          {"width", 640},
          {"height", 480}}}},
       "vi1",
       "videos/file_5.MOV",
       "",
       "clip.mov",
       "video/quicktime"},
      {"video_note",
       {{"video_note",
         {{"file_id", "n1"}, {"file_unique_id", "Un1"}, {"length", 240}}}},
       "n1",
       "video_notes/file_6.mp4",
       "",
       "video_note_Un1.mp4",
       "video/mp4"},
      {"animation",
       {{"animation",
         {{"file_id", "g1"},
          {"file_unique_id", "Ug1"},
          {"file_name", "fun.gif.mp4"},
          {"mime_type", "video/mp4"}}},
        {"document",
         {{"file_id", "g1"},
          {"file_unique_id", "Ug1"},
          {"file_name", "fun.gif.mp4"},
          {"mime_type", "video/mp4"}}},
        {"caption", "ha"}},
       "g1",
       "animations/file_7.mp4",
       "ha",
       "fun.gif.mp4",
       "video/mp4"},
  };
  // Counts the cases from 1 and gives the expected names: the third case makes memos/3 and
  // resources/3. The seven cases use up seven memos, so the text at the end becomes memos/8; a new
  // case shifts that number.
  int n = 0;
  for (const Case& c : cases) {
    ++n;
    // The seed differs from case to case, so bytes left over from an earlier file would not pass
    // for this one's.
    const std::string bytes = Binary(3000, n);
    telegram_->AddFile(c.file_id, bytes, c.file_path);
    const std::string memo = "memos/" + std::to_string(n);
    const std::string resource = "resources/" + std::to_string(n);
    // `Send` returns once the reply is in. The checks below read the records at once, so they need
    // the bot to reply after its last note-server call.
    EXPECT_EQ(Send(MediaUpdate(kAlice, c.fields)), "Memo created with " + memo)
        << c.kind;

    EXPECT_EQ(telegram_->downloads().back(), c.file_path) << c.kind;
    const auto memos = Requests<v1::CreateMemoRequest>("CreateMemo");
    // A count of exactly `n` shows that this case added one call, and stops the test before back()
    // could be called on an empty vector.
    ASSERT_EQ(memos.size(), size_t(n)) << c.kind;
    EXPECT_EQ(memos.back().content(), c.caption) << c.kind;
    const auto created = Requests<v1::CreateResourceRequest>("CreateResource");
    ASSERT_EQ(created.size(), size_t(n)) << c.kind;
    // Refers into `created`, which must outlive it.
    const v1::Resource& r = created.back().resource();
    EXPECT_EQ(r.filename(), c.filename) << c.kind;
    EXPECT_EQ(r.type(), c.type) << c.kind;
    EXPECT_EQ(r.size(), 3000) << c.kind;
    // An unset memo field reads as an empty string, so its presence is checked apart from its
    // value.
    EXPECT_TRUE(r.has_memo()) << c.kind;
    EXPECT_EQ(r.memo(), memo) << c.kind;
    // Compared inside EXPECT_TRUE, so that a mismatch does not print 3000 bytes of binary data.
    EXPECT_TRUE(r.content() == bytes) << c.kind;
    const auto set = Requests<v1::SetMemoResourcesRequest>("SetMemoResources");
    ASSERT_EQ(set.size(), size_t(n)) << c.kind;
    EXPECT_EQ(set.back().name(), memo);
    ASSERT_EQ(set.back().resources_size(), 1);
    EXPECT_EQ(set.back().resources(0).name(), resource);
    // Every call carries the sender's token.
    for (const FakeNoteServer::Call& call : notes_->calls()) {
      // Exactly one metadata entry, the authorization. The loop goes over all calls so far, the
      // token check of /start among them.
      ASSERT_EQ(call.metadata.size(), 1u);
      EXPECT_EQ(call.metadata.begin()->second, "Bearer tok-alice");
    }
  }
  // Three calls for each case, 21 in all, in this order: the memo has to exist before a resource
  // can name it, and the resource before the memo can list it.
  std::vector<std::string> want;
  for (size_t i = 0; i < std::size(cases); ++i) {
    want.insert(want.end(),
                {"CreateMemo", "CreateResource", "SetMemoResources"});
  }
  EXPECT_EQ(Rpcs(), want);
  // Only the largest size of the photo was fetched.
  EXPECT_EQ(telegram_->downloads().front(), "photos/file_1.jpg");
  // One download per case, so neither the small photo size nor the animation's `document` copy was
  // fetched as well.
  EXPECT_EQ(telegram_->downloads().size(), std::size(cases));
  // Texts are memos as before.
  EXPECT_EQ(Say(kAlice, "plain"), "Memo created with memos/8");
}

TEST_F(AttachmentsTest, AnAlbumBecomesOneMemoWithAllItsFiles) {
  StartBound();
  // Bob has to be bound too, as one of his files is to become a memo below.
  ASSERT_EQ(Say(kBob, "/start tok bob"), "Hello Bob!");
  for (int i = 1; i <= 5; ++i) {
    telegram_->AddFile("a" + std::to_string(i), Binary(100, i),
                       "photos/a" + std::to_string(i) + ".jpg");
  }
  // Builds one album item from file a<i>. Items belong together through `media_group_id`, which
  // the test reuses on purpose across senders and interruptions.
  const auto item = [](int64_t user, int i, std::string group,
                       std::string caption = "") {
    json fields = {{"photo", Photo("a" + std::to_string(i), 100)},
                   {"media_group_id", group}};
    // Without a caption the key is left out altogether, not sent as an empty string.
    if (!caption.empty()) fields["caption"] = caption;
    return MediaUpdate(user, fields);
  };
  // The caption rides on the second item, as a phone may send it.
  EXPECT_EQ(SendBatch({item(kAlice, 1, "g1"), item(kAlice, 2, "g1", "trip"),
                       item(kAlice, 3, "g1")}),
            (std::vector<std::string>{"Memo created with memos/1",
                                      "File added to memos/1",
                                      "File added to memos/1"}));
  // Item 1 makes the memo, with empty content, and attaches its file. Item 2 attaches its file and
  // then brings the caption in with UpdateMemo. Item 3 has no caption, so it needs no update.
  EXPECT_EQ(Rpcs(), (std::vector<std::string>{
                        "CreateMemo", "CreateResource", "SetMemoResources",
                        "CreateResource", "SetMemoResources", "UpdateMemo",
                        "CreateResource", "SetMemoResources"}));
  EXPECT_EQ(Requests<v1::CreateMemoRequest>("CreateMemo")[0].content(), "");
  EXPECT_EQ(Requests<v1::UpdateMemoRequest>("UpdateMemo")[0].memo().content(),
            "trip");
  for (const auto& r : Requests<v1::CreateResourceRequest>("CreateResource")) {
    EXPECT_EQ(r.resource().memo(), "memos/1");
  }
  const auto set = Requests<v1::SetMemoResourcesRequest>("SetMemoResources");
  ASSERT_EQ(set.size(), 3u);
  // SetMemoResources carries the full list, not just the addition: the third call names all three
  // files, in the order in which they were sent.
  ASSERT_EQ(set[2].resources_size(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(set[2].resources(i).name(), "resources/" + std::to_string(i + 1));
  }

  // Another update in between ends an album; so does another sender.
  EXPECT_EQ(SendBatch({item(kAlice, 4, "g2"), item(kBob, 5, "g2")}),
            (std::vector<std::string>{"Memo created with memos/2",
                                      "Memo created with memos/3"}));
  // Still group g2 and still Alice, but Bob's item came in between, so this starts a new memo. The
  // text that follows takes memos/5 and ends the album again, which makes the last item memos/6.
  EXPECT_EQ(Send(item(kAlice, 1, "g2")), "Memo created with memos/4");
  EXPECT_EQ(Say(kAlice, "text"), "Memo created with memos/5");
  EXPECT_EQ(Send(item(kAlice, 2, "g2")), "Memo created with memos/6");
}

// Goes through the places where a size can come to light, from the earliest to the latest, and
// ends with a file that just fits. The later the size is found, the more has to be undone.
TEST_F(AttachmentsTest, FilesOverTheLimitAreRefusedBeforeOrWhileDownloading) {
  BotProcess& bot = StartBound();
  const auto document = [](std::string id, int64_t size) {
    return MediaUpdate(kAlice, {{"document",
                                 {{"file_id", id},
                                  {"file_unique_id", "U" + id},
                                  {"file_name", id + ".bin"},
                                  {"file_size", size}}}});
  };
  // Announced in the message: nothing is created or fetched.
  telegram_->AddFile("huge", "x", "documents/huge.bin");
  // The registered file holds one byte, so the refusal can come only from the announced 20971521.
  EXPECT_EQ(Send(document("huge", kLimit + 1)), kTooBig);
  EXPECT_TRUE(Rpcs().empty());
  EXPECT_TRUE(telegram_->downloads().empty());
  EXPECT_TRUE(bot.WaitForStderr(
      "ERROR failed to download file err=\"file is 20971521 bytes, over the "
      "limit of 20971520 bytes\"\n"))
      << bot.Stderr();

  // Announced by getFile only: the memo made for it is removed again.
  telegram_->AddFile("late", "x", "documents/late.bin", kLimit + 5);
  // A size of 0 in the message counts as not given, so the bot makes the memo and asks getFile,
  // which announces kLimit + 5. The first file made no memo, hence memos/1.
  EXPECT_EQ(Send(document("late", 0)), kTooBig);
  EXPECT_TRUE(telegram_->downloads().empty());
  EXPECT_EQ(Names("DeleteMemo"), (std::vector<std::string>{"memos/1"}));

  // Sizes that lie: the download stops at the limit.
  telegram_->AddFile("liar", std::string(kLimit + 1, 'L'), "documents/liar.bin",
                     1000);
  // Both the message and getFile say 1000 bytes while kLimit + 1 are served, so the excess shows
  // only as the bytes arrive.
  EXPECT_EQ(Send(document("liar", 1000)), kTooBig);
  EXPECT_EQ(Names("DeleteMemo"),
            (std::vector<std::string>{"memos/1", "memos/2"}));
  EXPECT_TRUE(bot.WaitForStderr(
      "ERROR failed to download file err=\"error download file, file is "
      "larger than 20971520 bytes\"\n"))
      << bot.Stderr();

  // A file of exactly the limit is saved whole.
  const std::string full = Binary(kLimit, 3);
  telegram_->AddFile("full", full, "documents/full.bin");
  // The note server does not reuse the numbers of the two removed memos, so this one is memos/3.
  EXPECT_EQ(Send(document("full", kLimit)), "Memo created with memos/3");
  const auto created = Requests<v1::CreateResourceRequest>("CreateResource");
  // The single CreateResource of the whole test: none of the refused files got as far as an
  // upload.
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].resource().size(), int64_t(kLimit));
  // Comparing inside EXPECT_TRUE keeps 20 MB out of the failure message.
  EXPECT_TRUE(created[0].resource().content() == full);
  EXPECT_EQ(Names("DeleteResource"), std::vector<std::string>{});
}

TEST_F(AttachmentsTest, AFailedStepRemovesWhatTheMessageCreated) {
  BotProcess& bot = StartBound();
  std::atomic<int> n = 0;
  const auto photo = [&] {
    const std::string id = "f" + std::to_string(++n);
    telegram_->AddFile(id, Binary(50, n), "photos/" + id + ".jpg");
    return MediaUpdate(kAlice, {{"photo", Photo(id, 50)}});
  };
  struct Case {
    std::string name;
    std::string fail_file;  // a download that fails so, "" for none
    std::string fail_rpc;   // a note-server call that fails, "" for none
    std::string log;        // the ERROR line that names the step
    std::vector<std::string> rpcs;
    std::string answer = kFailed;
  };
  const Case cases[] = {
      {"download refused",
       "500",
       "",
       "ERROR failed to download file err=\"error download file, HTTP status "
       "500\"",
       {"CreateMemo", "DeleteMemo"}},
      {"download cut off",
       "close",
       "",
       "ERROR failed to download file err=\"error download file, ",
       {"CreateMemo", "DeleteMemo"}},
      {"no such file",
       "unknown",
       "",
       "ERROR failed to get file err=\"bad request, Bad Request: invalid "
       "file_id\"",
       {"CreateMemo", "DeleteMemo"}},
      // The server refusing a resource as exhausted is its size refused.
      {"CreateResource fails",
       "",
       "CreateResource",
       "ERROR failed to create resource err=\"rpc error: code = "
       "ResourceExhausted desc = disk full\"",
       {"CreateMemo", "CreateResource", "DeleteMemo"},
       "The note server refused the file's size"},
      {"SetMemoResources fails",
       "",
       "SetMemoResources",
       "ERROR failed to set memo resources err=\"rpc error: code = "
       "ResourceExhausted desc = disk full\"",
       {"CreateMemo", "CreateResource", "SetMemoResources", "DeleteResource",
        "DeleteMemo"}},
      {"CreateMemo fails",
       "",
       "CreateMemo",
       "ERROR failed to create memo err=\"rpc error: code = "
       "ResourceExhausted desc = disk full\"",
       {"CreateMemo"}},
  };
  for (const Case& c : cases) {
    telegram_->SetFaultHook(
        [&](std::string_view method,
            const fakes::HttpRequest&) -> std::optional<fakes::HttpResponse> {
          if (!method.starts_with("file/") || c.fail_file.empty() ||
              c.fail_file == "unknown") {
            return std::nullopt;
          }
          fakes::HttpResponse r;
          r.status = 500;
          if (c.fail_file == "close")
            r.fault = fakes::HttpResponse::Fault::kClose;
          return r;
        });
    notes_->SetFaultHook(
        [&](const FakeNoteServer::Call& call) -> std::optional<grpc::Status> {
          if (c.fail_rpc.empty() || !call.method.ends_with("/" + c.fail_rpc)) {
            return std::nullopt;
          }
          return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                              "disk full");
        });
    const size_t before = Rpcs().size();
    json update = photo();
    if (c.fail_file == "unknown") {
      update["message"]["photo"][1]["file_id"] = "nowhere";
    }
    EXPECT_EQ(Send(update), c.answer) << c.name;
    EXPECT_TRUE(bot.WaitForStderr(c.log)) << c.name << "\n" << bot.Stderr();
    const std::vector<std::string> rpcs = Rpcs();
    EXPECT_EQ(std::vector<std::string>(rpcs.begin() + before, rpcs.end()),
              c.rpcs)
        << c.name;
  }
  telegram_->SetFaultHook(nullptr);

  // A removal that fails is logged too, with what is left behind.
  notes_->SetFaultHook(
      [](const FakeNoteServer::Call& call) -> std::optional<grpc::Status> {
        if (call.method.ends_with("/SetMemoResources") ||
            call.method.ends_with("/DeleteMemo") ||
            call.method.ends_with("/DeleteResource")) {
          return grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone");
        }
        return std::nullopt;
      });
  EXPECT_EQ(Send(photo()), kFailed);
  const std::string memo =
      Requests<v1::DeleteMemoRequest>("DeleteMemo").back().name();
  const std::string resource =
      Requests<v1::DeleteResourceRequest>("DeleteResource").back().name();
  EXPECT_TRUE(
      bot.WaitForStderr("ERROR failed to delete resource name=" + resource +
                        " err=\"rpc error: code = Unavailable desc = gone\"\n"))
      << bot.Stderr();
  EXPECT_TRUE(bot.WaitForStderr("ERROR failed to delete memo name=" + memo +
                                " err=\"rpc error: code = Unavailable desc = "
                                "gone\"\n"))
      << bot.Stderr();

  // A later item of an album that fails leaves the album's memo in place.
  notes_->SetFaultHook(nullptr);
  json first = photo(), second = photo(), third = photo();
  for (json* u : {&first, &second, &third}) {
    (*u)["message"]["media_group_id"] = "alb";
  }
  second["message"]["photo"][1]["file_id"] = "nowhere";
  const std::vector<std::string> replies = SendBatch({first, second, third});
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_TRUE(replies[0].starts_with("Memo created with memos/"));
  const std::string album = replies[0].substr(replies[0].rfind(' ') + 1);
  EXPECT_EQ(replies[1], kFailed);
  EXPECT_EQ(replies[2], "File added to " + album);
  EXPECT_NE(Names("DeleteMemo").back(), album);
}

// A getFile answer whose path would lead the download anywhere but below
// "/file/bot<token>/" (libcurl removes dot segments) is refused: nothing is
// fetched, the memo made for it is removed, and the sender is answered.
TEST_F(AttachmentsTest, AFilePathThatLeavesTheFileDirectoryIsRefused) {
  BotProcess& bot = StartBound();
  struct Case {
    std::string path;
    std::string why;
  };
  const Case cases[] = {
      {"../../../x/y.jpg", "a dot segment"},
      {std::string("photos/../../../bot") + kBotToken + "/getMe",
       "a dot segment"},
      {"photos/./../x.jpg", "a dot segment"},
      // A path on a Bot API server's own disk, which this one is not.
      {"/etc/passwd",
       "getFile gave a path on the Bot API server's disk, and "
       "TELEGRAM_FILES_DIR is not set: \\\"/etc/passwd\\\""},
      {"photos//x.jpg", "an empty segment"},
      {"photos/%2e%2e/%2e%2e/x.jpg", "a dot segment"},
      {"photos/..%2f..%2fx.jpg", "an escaped separator"},
      {"photos\\..\\x.jpg", "a control character or backslash"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "m" + std::to_string(++n);
    telegram_->AddFile(id, "bytes", c.path);
    const size_t before = Rpcs().size();
    EXPECT_EQ(Send(MediaUpdate(kAlice, {{"photo", Photo(id, 5)}})), kFailed)
        << c.path;
    const std::string err =
        c.why.starts_with("getFile")
            ? c.why
            : "error download file, unsafe file path, " + c.why;
    EXPECT_TRUE(bot.WaitForStderr("ERROR failed to download file err=\"" + err +
                                  "\"\n"))
        << c.path << "\n"
        << bot.Stderr();
    const std::vector<std::string> rpcs = Rpcs();
    EXPECT_EQ(std::vector<std::string>(rpcs.begin() + before, rpcs.end()),
              (std::vector<std::string>{"CreateMemo", "DeleteMemo"}))
        << c.path;
  }
  EXPECT_TRUE(telegram_->downloads().empty());
  for (const fakes::HttpRequest& r : telegram_->requests()) {
    EXPECT_EQ(r.method, "POST") << r.target;
    EXPECT_TRUE(r.target.starts_with(std::string("/bot") + kBotToken + "/"))
        << r.target;
  }
  EXPECT_TRUE(Requests<v1::CreateResourceRequest>("CreateResource").empty());
}

// Telegram refuses getFile for a file over its download limit whose message
// announced no size: that is answered as an announced size is.
TEST_F(AttachmentsTest, TelegramsFileIsTooBigIsAnsweredAsTooBig) {
  BotProcess& bot = StartBound();
  // Makes getFile answer as Telegram refuses a request.
  auto refuse_get_file = [this](std::string description) {
    // `description` is captured by value because the hook is called after this helper has returned
    // and its parameter is gone.
    telegram_->SetFaultHook([description](std::string_view method,
                                          const fakes::HttpRequest&)
                                -> std::optional<fakes::HttpResponse> {
      // Other methods pass through, or the bot could not send the reply that the test waits for.
      if (method != "getFile") return std::nullopt;
      fakes::HttpResponse r;
      r.status = 400;
      r.body =
          json{{"ok", false}, {"error_code", 400}, {"description", description}}
              .dump();
      return r;
    });
  };
  refuse_get_file("Bad Request: file is too big");
  // No file_size, so the bot has no reason to refuse the file before it asks getFile.
  EXPECT_EQ(Send(MediaUpdate(kAlice, {{"document",
                                       {{"file_id", "big"},
                                        {"file_unique_id", "Ubig"},
                                        {"file_name", "big.bin"}}}})),
            kTooBig);
  EXPECT_TRUE(bot.WaitForStderr(
      "ERROR failed to get file err=\"bad request, Bad Request: file is too "
      "big\"\n"))
      << bot.Stderr();
  EXPECT_EQ(Rpcs(), (std::vector<std::string>{"CreateMemo", "DeleteMemo"}));
  EXPECT_TRUE(telegram_->downloads().empty());

  // Any other refusal of getFile stays a failure.
  refuse_get_file("Bad Request: wrong file_id");
  // The status is 400 as before and only the description differs, so it is the text that decides
  // between the two replies.
  EXPECT_EQ(Send(MediaUpdate(kAlice, {{"photo", Photo("p", 5)}})), kFailed);
}

// A later album item that fails leaves the album's memo as it was: its
// caption reaches the memo only once its file is attached, and the file it
// added is removed again; the next item goes on from the memo as it was.
TEST_F(AttachmentsTest, AFailedAlbumItemLeavesTheMemoAsItWas) {
  BotProcess& bot = StartBound();
  int group = 0;
  // The two calls that can fail once the second item's file is uploaded: the one that lists the
  // file in the memo, and the one after it that adds the caption.
  for (const std::string failing : {"SetMemoResources", "UpdateMemo"}) {
    // A new group for each round, so the second round starts a memo of its own.
    const std::string album = "alb" + std::to_string(++group);
    std::atomic<int> calls = 0;
    notes_->SetFaultHook(
        [&](const FakeNoteServer::Call& call) -> std::optional<grpc::Status> {
          // The second item's call: the first item sets its resources, but
          // updates no content, as its caption came with CreateMemo.
          const int nth = failing == "SetMemoResources" ? 2 : 1;
          // The count goes up only for the call under test, as || skips the increment for others.
          // With SetMemoResources, call 1 (item 1) passes, call 2 (item 2) fails and call 3 (item
          // 3) passes; with UpdateMemo, call 1 is already item 2's, and item 3's call 2 passes.
          if (!call.method.ends_with("/" + failing) || ++calls != nth) {
            return std::nullopt;
          }
          return grpc::Status(grpc::StatusCode::UNAVAILABLE, "try later");
        });
    // The three counts mark where this round starts in records that also hold the round before.
    const size_t rpcs_before = Rpcs().size();
    const size_t set_before =
        Requests<v1::SetMemoResourcesRequest>("SetMemoResources").size();
    const size_t update_before =
        Requests<v1::UpdateMemoRequest>("UpdateMemo").size();
    std::vector<json> items;
    for (int i = 1; i <= 3; ++i) {
      const std::string id = album + "-" + std::to_string(i);
      telegram_->AddFile(id, Binary(100, i), "documents/" + id + ".pdf");
      items.push_back(
          MediaUpdate(kAlice, {{"document",
                                {{"file_id", id},
                                 {"file_unique_id", "U" + id},
                                 {"file_name", id + ".pdf"}}},
                               {"media_group_id", album},
                               {"caption", "caption " + std::to_string(i)}}));
    }
    // One batch, so that no other update comes between the items and ends the album.
    const std::vector<std::string> replies = SendBatch(items);
    ASSERT_EQ(replies.size(), 3u) << failing;
    ASSERT_TRUE(replies[0].starts_with("Memo created with memos/")) << failing;
    const std::string memo = replies[0].substr(replies[0].rfind(' ') + 1);
    EXPECT_EQ(replies[1], kFailed) << failing;
    EXPECT_EQ(replies[2], "File added to " + memo) << failing;
    EXPECT_TRUE(bot.WaitForStderr("ERROR failed to " +
                                  std::string(failing == "UpdateMemo"
                                                  ? "update memo"
                                                  : "set memo resources") +
                                  " err=\"rpc error: code = Unavailable desc "
                                  "= try later\"\n"))
        << bot.Stderr();

    // The content only ever grows by the captions of items that were saved.
    const auto updates = Requests<v1::UpdateMemoRequest>("UpdateMemo");
    std::vector<std::string> contents;
    for (size_t i = update_before; i < updates.size(); ++i) {
      contents.push_back(updates[i].memo().content());
    }
    // A failed UpdateMemo is still recorded, so its attempt with caption 2 is seen here. The third
    // item then builds on "caption 1" and not on that attempt. When SetMemoResources fails, the
    // second item does not reach UpdateMemo at all.
    if (failing == "UpdateMemo") {
      EXPECT_EQ(contents, (std::vector<std::string>{"caption 1\n\ncaption 2",
                                                    "caption 1\n\ncaption 3"}));
    } else {
      EXPECT_EQ(contents, (std::vector<std::string>{"caption 1\n\ncaption 3"}));
    }
    // The second file is removed, the memo stays, and the third item lists
    // the first file and its own.
    const std::vector<std::string> deleted = Names("DeleteResource");
    ASSERT_FALSE(deleted.empty());
    EXPECT_TRUE(Names("DeleteMemo").empty()) << failing;
    const auto set = Requests<v1::SetMemoResourcesRequest>("SetMemoResources");
    // One call per item in both rounds, with the failed one counted. Relative to `set_before`,
    // index 0, 1 and 2 are the first, second and third item.
    ASSERT_EQ(set.size() - set_before, 3u) << failing;
    const v1::SetMemoResourcesRequest& last = set.back();
    EXPECT_EQ(last.name(), memo);
    ASSERT_EQ(last.resources_size(), 2) << failing;
    EXPECT_EQ(last.resources(0).name(), set[set_before].resources(0).name());
    EXPECT_NE(last.resources(1).name(), deleted.back()) << failing;
    // The second item listed the first file and its own; its own, at index 1, is the one that was
    // removed.
    EXPECT_EQ(set[set_before + 1].resources(1).name(), deleted.back())
        << failing;
    const std::vector<std::string> rpcs = Rpcs();
    // No second SetMemoResources follows to take the file off the list again: deleting the
    // resource is the whole clean-up, and the third item's call then sets the list anew.
    const std::vector<std::string> second =
        failing == "UpdateMemo"
            ? std::vector<std::string>{"CreateResource", "SetMemoResources",
                                       "UpdateMemo", "DeleteResource"}
            : std::vector<std::string>{"CreateResource", "SetMemoResources",
                                       "DeleteResource"};
    std::vector<std::string> want = {"CreateMemo", "CreateResource",
                                     "SetMemoResources"};
    want.insert(want.end(), second.begin(), second.end());
    want.insert(want.end(),
                {"CreateResource", "SetMemoResources", "UpdateMemo"});
    EXPECT_EQ(std::vector<std::string>(rpcs.begin() + rpcs_before, rpcs.end()),
              want)
        << failing;
    // The hook refers to `calls` and `failing`, which end with this round.
    notes_->SetFaultHook(nullptr);
  }
}

// With the switch off, or for a sender who is not bound, a file is answered
// as it always was and nothing is fetched or created.
TEST_F(AttachmentsTest, OffOrUnboundMeansTodaysReplies) {
  const json photo = {{"photo", Photo("p", 5)}, {"caption", "a caption"}};
  // The value that switches saving on comes last because the loop ends there, leaving that bot
  // running for the checks after it.
  for (const std::string line :
       {"", "ATTACHMENTS=false", "ATTACHMENTS=0", "ATTACHMENTS=true"}) {
    // A fresh Bot API for each bot, so that none sees another's updates.
    auto telegram = FakeTelegram::Start(kBotToken, *ca_);
    ASSERT_TRUE(telegram) << telegram.error().text();
    // Swapped before the bot starts, as the helpers that start it and talk to it go through
    // `telegram_`. The assignment also destroys the fake of the round before.
    telegram_ = std::move(*telegram);
    telegram_->AddFile("p", "bytes", "photos/p.jpg");
    BotProcess& bot = StartBound(line);
    if (line == "ATTACHMENTS=true") break;
    // The caption does not stand in for a text: with saving off, a captioned photo is answered
    // like a message without content.
    EXPECT_EQ(Send(MediaUpdate(kAlice, photo)), "Please input memo content")
        << line;
    EXPECT_EQ(Send(MediaUpdate(kBob, photo)), kHint) << line;
    EXPECT_TRUE(telegram_->downloads().empty());
    // The bot is killed and waited for before the next round destroys the fake it talks to.
    kill(bot.pid(), SIGKILL);
    bot.WaitExit();
  }
  // Bob sends no /start in this test, so even with saving on he gets the hint and his photo is not
  // fetched.
  EXPECT_EQ(Send(MediaUpdate(kBob, photo)), kHint);
  // A sticker is no file that is saved.
  EXPECT_EQ(Send(MediaUpdate(kAlice, {{"sticker",
                                       {{"file_id", "s"},
                                        {"file_unique_id", "Us"},
                                        {"width", 512},
                                        {"height", 512}}}})),
            "Please input memo content");
  EXPECT_TRUE(telegram_->downloads().empty());
  // The note server is the same one through all the rounds, so this covers the four bots together.
  EXPECT_TRUE(Rpcs().empty());
}

TEST_F(AttachmentsTest, AnUnknownSwitchValueStopsTheStart) {
  // The match is exact: case counts, and so does a leading space, which the quotes in the .env
  // line keep as part of the value.
  for (const std::string value : {"yes", "on", "TRUE", " 1"}) {
    BotProcess& bot = StartBot({.dotenv = DotEnv(notes_->address()) +
                                          "ATTACHMENTS=\"" + value + "\"\n",
                                .env = Environment()});
    // The bot must exit by itself with status 2; this test waits for no start message.
    EXPECT_EQ(bot.WaitExit(), 2) << value;
    EXPECT_NE(bot.Stderr().find(
                  "panic: failed to get config from env: invalid "
                  "configuration: environment variable \"ATTACHMENTS\" must "
                  "be true, false, 1 or 0, not \"" +
                  value + "\"\n"),
              std::string::npos)
        << bot.Stderr();
  }
}

// A getFile refused with a 200 kB error page that quotes the URL, the
// token's ":" spelled "%3A": one ERROR line, cut to a bounded length, with
// no token in it.
TEST_F(AttachmentsTest, HugeErrorPageIsCutAndHoldsNoToken) {
  BotProcess& bot = StartBound();
  const std::string token = kBotToken;
  // Splits the token at its colon and puts "%3A" there: a token "1:abc" gives
  // "/bot1%3Aabc/getFile".
  const std::string quoted = "/bot" + token.substr(0, token.find(':')) + "%3A" +
                             token.substr(token.find(':') + 1) + "/getFile";
  std::string page = "<html>\r\n";
  while (page.size() < 200000) page += "<p>" + quoted + "</p>\n";
  page += "</html>";
  telegram_->SetFaultHook(
      [&](std::string_view method,
          const fakes::HttpRequest&) -> std::optional<fakes::HttpResponse> {
        // Sending messages still works, so the failure can be answered.
        if (method != "getFile") return std::nullopt;
        fakes::HttpResponse r;
        r.status = 400;
        r.content_type = "text/html";
        r.body = page;
        return r;
      });
  EXPECT_EQ(Send(MediaUpdate(kAlice, {{"photo", Photo("p", 100)}})), kFailed);
  telegram_->SetFaultHook(nullptr);
  ASSERT_TRUE(bot.WaitForStderr("ERROR failed to get file err="))
      << bot.Stderr();
  const std::string err = bot.Stderr();
  const size_t at = err.find("ERROR failed to get file err=");
  // From the marker to the end of that line. The page is full of line breaks, so the checks on
  // `line` hold only if the notice of the cut stands on the same line as the error.
  const std::string line = err.substr(at, err.find('\n', at) - at);
  EXPECT_LT(line.size(), 2000u);
  EXPECT_NE(line.find(" bytes cut ...] "), std::string::npos) << line;
  // Searches all that the bot has written, not just this line, so a copy logged elsewhere would be
  // found too.
  EXPECT_EQ(err.find("%3A"), std::string::npos) << line;
  EXPECT_EQ(err.find("AAH-the-secret"), std::string::npos) << line;
}

// A Bot API server of one's own in its local mode, over plain HTTP: getFile
// names each file by its path on the server's disk, which is mounted for
// the bot at TELEGRAM_FILES_DIR, so files past Telegram's 20 MB are read
// from there, up to ATTACHMENTS_MAX_MB, and what lies outside is refused.
class LocalBotApiTest : public AttachmentsTest {
 protected:
  void SetUp() override {
    AttachmentsTest::SetUp();
    std::string tmpl = (fs::temp_directory_path() / "bot-api-XXXXXX");
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    top_ = fs::canonical(tmpl);
    // As the server lays it out: a folder per bot, named by its token.
    files_ = top_ / "server";
    fs::create_directories(files_ / kBotToken / "documents");
    auto api = FakeTelegram::StartPlain(kBotToken);
    ASSERT_TRUE(api.has_value()) << api.error().text();
    api_ = std::move(*api);
  }
  void TearDown() override {
    AttachmentsTest::TearDown();
    fs::remove_all(top_);
  }

  // A bot of the local server with `lines` added to its .env, Alice bound.
  BotProcess& StartLocal(const std::string& lines) {
    BotProcess& bot =
        StartBot({.dotenv = DotEnv(notes_->address()) + "ATTACHMENTS=true\n" +
                            "TELEGRAM_API_URL=" + api_->url() + "\n" + lines,
                  .env = {}});
    EXPECT_TRUE(bot.WaitForStderr(kStarted)) << bot.Stderr();
    EXPECT_EQ(SayLocal(MediaText("/start tok-alice")), "Hello Alice!");
    return bot;
  }
  static json MediaText(std::string text) {
    return {{"message", messages::Media(kAlice, 1, {{"text", text}})}};
  }
  std::string SayLocal(json update) {
    const size_t before = api_->replies().size();
    api_->AddUpdate(std::move(update));
    if (!api_->WaitForReplies(before + 1, seconds(60))) return "<no reply>";
    return api_->replies()[before].text;
  }
  // A document of `size` bytes at `path` on the server's disk, announced
  // in the message with its size.
  json Document(const std::string& id, const fs::path& path, size_t size) {
    std::ofstream(path, std::ios::binary) << Binary(size, 3);
    api_->AddFile(id, "", path.string(), static_cast<int64_t>(size));
    return MediaUpdate(kAlice, {{"document",
                                 {{"file_id", id},
                                  {"file_unique_id", "U" + id},
                                  {"file_name", id + ".bin"},
                                  {"file_size", size}}}});
  }

  fs::path top_, files_;
  std::unique_ptr<FakeTelegram> api_;
};

TEST_F(LocalBotApiTest, FilesAreReadFromItsDirectoryAndNothingOutside) {
  BotProcess& bot = StartLocal("TELEGRAM_FILES_DIR=" + files_.string() +
                               "\nATTACHMENTS_MAX_MB=40\n");
  const size_t big = 30u << 20;
  EXPECT_TRUE(
      SayLocal(Document("big", files_ / kBotToken / "documents/big.bin", big))
          .starts_with("Memo created with memos/"));
  const auto created = Requests<v1::CreateResourceRequest>("CreateResource");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].resource().size(), static_cast<int64_t>(big));
  EXPECT_TRUE(created[0].resource().content() == Binary(big, 3));
  EXPECT_TRUE(api_->downloads().empty());

  // Beside the directory, and through a link out of it: refused, the path
  // named in the log, the token nowhere.
  fs::create_symlink(top_, files_ / kBotToken / "documents/up");
  EXPECT_EQ(SayLocal(Document("beside", top_ / "beside.bin", 10)), kFailed);
  EXPECT_EQ(SayLocal(Document("linked", top_ / "linked.bin", 10)), kFailed);
  api_->AddFile("via-link", "",
                (files_ / kBotToken / "documents/up/linked.bin").string(), 10);
  EXPECT_EQ(
      SayLocal(MediaUpdate(
          kAlice, {{"document",
                    {{"file_id", "via-link"}, {"file_unique_id", "Uvia"}}}})),
      kFailed);
  EXPECT_TRUE(bot.WaitForStderr(
      "ERROR failed to download file err=\"file path is outside "
      "TELEGRAM_FILES_DIR: \\\"" +
      (top_ / "linked.bin").string() + "\\\"\"\n"))
      << bot.Stderr();

  // Over the limit, and over what the note server takes in one message.
  EXPECT_EQ(SayLocal(Document("huge", files_ / kBotToken / "documents/h.bin",
                              41u << 20)),
            "File is too big to save (limit 40 MB)");
  EXPECT_EQ(SayLocal(Document("fat", files_ / kBotToken / "documents/f.bin",
                              35u << 20)),
            "The note server refused the file's size");
}

TEST_F(LocalBotApiTest, WithoutTheDirectoryAPathOnItsDiskIsRefused) {
  BotProcess& bot = StartLocal("");
  EXPECT_EQ(
      SayLocal(Document("doc", files_ / kBotToken / "documents/doc.bin", 10)),
      kFailed);
  EXPECT_TRUE(bot.WaitForStderr(
      "ERROR failed to download file err=\"getFile gave a path on the Bot API "
      "server's disk, and TELEGRAM_FILES_DIR is not set: \\\"" +
      (files_ / "<token>" / "documents/doc.bin").string() + "\\\"\"\n"))
      << bot.Stderr();
  // Past Telegram's own limit without a limit of one's own.
  EXPECT_EQ(SayLocal(Document("big", files_ / kBotToken / "documents/b.bin",
                              (20u << 20) + 1)),
            kTooBig);
}

}  // namespace
}  // namespace tarnwick::e2e
