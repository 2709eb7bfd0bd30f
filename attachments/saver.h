// Saver turns a message that carries a file (a photo, a document, a voice
// note...) into a memo with the file attached, for a sender already bound
// to an access token. The memo's content is the caption (as Markdown, with
// a forward's origin, when Markdown is on; see handlers::CaptionContent);
// the file comes
// from the Bot API (getFile, then a download of at most the limit, 20 MB
// by default) and becomes one resource of the memo. A Bot API server of
// one's own may name the file by an absolute path on its disk instead: the
// file is then read from the directory where that disk is mounted for the
// bot, if the path lies under it, and refused otherwise.
//
// A file that replies into a thread (COMMENTS, see handlers/comment.h)
// becomes a comment on the thread's memo in the same way, its file the
// comment's resource.
//
// The calls run in this order: CreateMemo (or CreateMemoComment),
// CreateResource with the resource's `memo` set, then SetMemoResources with
// the memo's whole list. The reply "Memo created with %s" (or "Comment
// added to %s") comes only after all of them succeeded; any failure removes
// what the message created (best effort) and is answered "Failed to create
// memo" (or "Failed to add comment"), "File is too big to save (limit N MB)"
// for a file over the limit, announced or as Telegram's getFile refuses it,
// or "The note server refused the file's size" when it refuses the upload
// with RESOURCE_EXHAUSTED.
//
// An album (items with one media_group_id from one sender in one chat, one
// update after the other) becomes one memo: the first item that succeeds
// creates it, each later item adds its file and then, with UpdateMemo, its
// caption, if it has one (as Markdown when Markdown is on, without the
// origin again), and is answered "File added to %s"; an item that
// fails leaves the memo as it was. Any other update in between ends the
// album.
//
// Not thread-safe: used by the update worker alone.

#ifndef TARNWICK_ATTACHMENTS_SAVER_H_
#define TARNWICK_ATTACHMENTS_SAVER_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "api/v1/resource_service.pb.h"
#include "apiclient/memo_service_client.h"
#include "apiclient/resource_service_client.h"
#include "error/error.h"
#include "handlers/context.h"
#include "telegram/bot.h"
#include "telegram/types.h"

namespace tarnwick::attachments {

// The largest file Telegram's own Bot API lets a bot download, in MiB.
inline constexpr int kTelegramMaxFileMb = 20;

// True if `message` carries a file that a Saver saves.
bool CarriesFile(const telegram::Message& message);

class Saver {
 public:
  struct Options {
    bool markdown = false;  // Captions are written as Markdown.
    // The largest file saved, in MiB.
    int max_mb = kTelegramMaxFileMb;
    // Where a Bot API server of one's own has its directory mounted
    // (canonical), for the files it names by an absolute path; empty: such
    // files are refused.
    std::string files_dir = {};
  };

  // A saver that calls the note server through these clients.
  Saver(apiclient::MemoServiceClient memos,
        apiclient::ResourceServiceClient resources, Options options);

  // Ends the album in progress unless `update` is its next item. Called for
  // every update, before it is handled.
  void Observe(const telegram::Update& update);

  // Saves the file of `message`, which CarriesFile, from a sender bound in
  // `ctx`, records what it made (EDITS, COMMENTS) if saving succeeded, and
  // then answers. A call that the hold
  // leaves ends the saving without an answer.
  void Save(const handlers::Context& ctx, const telegram::Message& message);

 private:
  // The memo of the album in progress.
  struct Album {
    std::string media_group_id;
    int64_t chat_id = 0;
    int64_t from_id = 0;
    std::string memo;     // Its resource name.
    std::string thread;   // The memo a reply to an item comments on.
    std::string content;  // The captions so far.
    std::vector<velnor::api::v1::Resource> resources;
  };

  // What the saving of one message has created so far, to remove on failure.
  struct Created {
    std::string memo;      // A memo (or comment) made for this message.
    bool comment = false;  // It is a comment.
    std::string content;   // That memo's content.
    std::string resource;  // The resource made of its file.
  };

  // A file saved: the answer, and the memo a reply to the message or its
  // answer comments on.
  struct Saved {
    std::string answer;
    std::string thread;
  };

  // A failed step: "create resource" and the like, and the error's text.
  struct Failure {
    std::string step;
    std::string err;
    bool too_big = false;  // The file is over the download limit.
  };

  // The file's bytes: read from the Bot API server's directory when getFile
  // gave an absolute path, downloaded otherwise.
  telegram::DownloadResult FetchFile(telegram::Bot& bot,
                                     const telegram::File& file,
                                     size_t expected_size) const;

  // Saves the file into a note, new or the album's; what was saved, or the
  // step that failed.
  std::expected<Saved, Failure> SaveFile(const handlers::Context& ctx,
                                         const telegram::Message& message,
                                         Created& created);
  // Removes what `created` holds, logging each removal that fails.
  void Remove(const Created& created, const std::string& token,
              std::stop_token stop);

  const apiclient::MemoServiceClient memos_;
  const apiclient::ResourceServiceClient resources_;
  const Options options_;
  const size_t max_bytes_;
  std::optional<Album> album_;
};

}  // namespace tarnwick::attachments

#endif  // TARNWICK_ATTACHMENTS_SAVER_H_
