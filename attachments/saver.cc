#include "attachments/saver.h"

#include <fmt/format.h>
#include <grpcpp/client_context.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "apiclient/call_context.h"
#include "apiclient/status_text.h"
#include "attachments/media.h"
#include "handlers/answer.h"
#include "handlers/call.h"
#include "handlers/comment.h"
#include "handlers/content.h"
#include "handlers/record.h"
#include "logging/logger.h"
#include "markdown/render.h"
#include "telegram/local_file.h"
#include "text/quote.h"

namespace tarnwick::attachments {
namespace {

namespace v1 = velnor::api::v1;

constexpr std::string_view kFailed = "Failed to create memo";
constexpr std::string_view kCommentFailed = "Failed to add comment";
constexpr std::string_view kServerRefusedSize =
    "The note server refused the file's size";

// The reply for a file over `mb` MiB.
std::string TooBig(int mb) {
  return fmt::format("File is too big to save (limit {} MB)", mb);
}

// Whether the note server refused a request for its size: gRPC's own
// message limit, or a limit of the server's that it reports the same way.
bool RefusedForSize(std::string_view err) {
  return apiclient::HasCode(err, grpc::StatusCode::RESOURCE_EXHAUSTED);
}

// True for Telegram's refusal of getFile for a file over its download limit
// ("Bad Request: file is too big"), which comes for a message that did not
// announce the file's size.
bool RefusedAsTooBig(const Error& error) {
  std::string text = error.text();
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  // Both parts must match, in any letter case, so another bad request still gets the general
  // failure reply.
  return text.starts_with("bad request, ") &&
         text.find("file is too big") != std::string::npos;
}

}  // namespace

bool CarriesFile(const telegram::Message& message) {
  // SaveFile dereferences the same MediaOf result unchecked, so a true answer here is its
  // precondition.
  return MediaOf(message).has_value();
}

Saver::Saver(apiclient::MemoServiceClient memos,
             apiclient::ResourceServiceClient resources, Options options)
    : memos_(std::move(memos)),
      resources_(std::move(resources)),
      options_(std::move(options)),
      max_bytes_(static_cast<size_t>(options_.max_mb) * 1024 * 1024) {}

void Saver::Observe(const telegram::Update& update) {
  if (!album_) return;
  const std::optional<telegram::Message>& m = update.message;
  // The sender is tested before its id is read, since a message may have none. An item of the same
  // group without a file also ends the album.
  const bool next = m && m->from && !m->media_group_id.empty() &&
                    m->media_group_id == album_->media_group_id &&
                    m->chat.id == album_->chat_id &&
                    m->from->id == album_->from_id && CarriesFile(*m);
  if (!next) album_.reset();
}

void Saver::Save(const handlers::Context& ctx,
                 const telegram::Message& message) {
  const std::string& token = *ctx.token;
  Created created;
  std::expected<Saved, Failure> saved = SaveFile(ctx, message, created);
  // Left for the next run, which saves the file again: what this one made
  // is removed if the server lets it be.
  if (handlers::Left(ctx)) {
    Remove(created, token, ctx.stop);
    return;
  }
  if (!saved) {
    const Failure& failure = saved.error();
    const std::string log = "failed to " + failure.step;
    const bool comment = failure.step == "add comment" || created.comment;
    // Telegram's own refusal names its own limit.
    const std::string too_big = TooBig(
        failure.step == "get file" ? kTelegramMaxFileMb : options_.max_mb);
    std::string_view answer = comment ? kCommentFailed : kFailed;
    if (failure.too_big) answer = too_big;
    if (failure.step == "create resource" && RefusedForSize(failure.err)) {
      answer = kServerRefusedSize;
    }
    handlers::Failed(ctx, message,
                     {.log = log,
                      .answer = answer,
                      .memo = failure.step == "add comment"
                                  ? std::string_view(ctx.thread->root)
                                  : std::string_view()},
                     failure.err, [&] { Remove(created, token, ctx.stop); });
    return;
  }
  // The thread a reply to the message or its answer joins.
  const std::string& thread = saved->thread;
  if (!message.media_group_id.empty()) {
    // An album's items share one memo, whose content no one item's edit
    // could set: they make nothing an edit updates.
    handlers::RecordThread(ctx, handlers::KeyOf(message), message.from->id,
                           thread);
  } else if (!created.memo.empty()) {
    handlers::RecordNote(ctx, message, created.memo, created.content,
                         created.comment ? thread : std::string());
  }
  handlers::AnswerInThread(ctx, message, saved->answer, thread);
}

std::expected<Saver::Saved, Saver::Failure> Saver::SaveFile(
    const handlers::Context& ctx, const telegram::Message& message,
    Created& created) {
  const std::string& token = *ctx.token;
  telegram::Bot& bot = ctx.bot;
  const Media media = *MediaOf(message);
  const auto over_limit = [this](int64_t size) {
    return size > 0 && static_cast<uint64_t>(size) > max_bytes_;
  };
  const auto too_big = [this](int64_t size) {
    return std::unexpected(Failure{
        .step = "download file",
        .err = fmt::format("file is {} bytes, over the limit of {} bytes", size,
                           max_bytes_),
        .too_big = true});
  };
  // The announced size is checked before anything is created.
  if (over_limit(media.file->file_size)) {
    return too_big(media.file->file_size);
  }

  const bool continues_album =
      album_ && album_->media_group_id == message.media_group_id &&
      album_->chat_id == message.chat.id && album_->from_id == message.from->id;
  std::string memo_name;
  if (continues_album) {
    memo_name = album_->memo;
  } else {
    created.content = handlers::CaptionContent(message, options_.markdown);
    std::expected<handlers::Note, handlers::NoteFailure> note =
        handlers::CreateNote(ctx, created.content);
    if (!note) {
      return std::unexpected(
          Failure{std::string(note.error().step), note.error().err});
    }
    memo_name = note->memo.name();
    created.memo = memo_name;
    created.comment = note->comment;
  }

  Result<telegram::File> file = bot.GetFile(media.file->file_id);
  if (!file) {
    return std::unexpected(Failure{"get file", file.error().text(),
                                   RefusedAsTooBig(file.error())});
  }
  if (over_limit(file->file_size)) return too_big(file->file_size);
  if (file->file_path.empty()) {
    return std::unexpected(Failure{"get file", "getFile gave no file_path"});
  }
  telegram::DownloadResult bytes = FetchFile(
      bot, *file,
      static_cast<size_t>(
          std::max<int64_t>({0, media.file->file_size, file->file_size})));
  if (!bytes) {
    return std::unexpected(Failure{"download file", bytes.error().error.text(),
                                   bytes.error().too_big});
  }

  v1::CreateResourceRequest request;
  v1::Resource& wanted = *request.mutable_resource();
  wanted.set_filename(ResourceFilename(media, file->file_path));
  wanted.set_type(ResourceType(media, wanted.filename()));
  wanted.set_size(static_cast<int64_t>(bytes->size()));
  wanted.set_memo(memo_name);
  // The bytes move into one slice: from here on they are held once, and
  // every attempt sends that slice.
  const grpc::Slice bytes_once = apiclient::ContentSlice(std::move(*bytes));
  auto resource =
      handlers::CallWith<v1::Resource>(ctx, token, [&](grpc::ClientContext& c) {
        return resources_.CreateResource(c, request, bytes_once);
      });
  if (!resource) {
    return std::unexpected(Failure{"create resource", resource.error()});
  }
  // A server may echo the content back; the memo's list names its
  // resources, and the album keeps them, without the file's bytes.
  resource->clear_content();
  created.resource = resource->name();

  // The memo's whole list, so that it holds its files whether or not the
  // server links a resource to the memo named at its creation.
  v1::SetMemoResourcesRequest attach;
  attach.set_name(memo_name);
  if (continues_album) {
    for (const v1::Resource& r : album_->resources) *attach.add_resources() = r;
  }
  *attach.add_resources() = *resource;
  auto attached = handlers::CallWith<google::protobuf::Empty>(
      ctx, token, [&](grpc::ClientContext& c) {
        return memos_.SetMemoResources(c, attach);
      });
  if (!attached) {
    return std::unexpected(Failure{"set memo resources", attached.error()});
  }

  // The caption of a later album item comes last, once its file is attached:
  // a failure before leaves the memo's content as it was, and a failure here
  // leaves it too, while removing the resource takes the file off again.
  std::string content = continues_album ? album_->content : created.content;
  if (continues_album && !message.caption.empty()) {
    const std::string caption =
        options_.markdown ? markdown::RenderMarkdown(message.caption,
                                                     message.caption_entities)
                          : message.caption;
    content = content.empty() ? caption : content + "\n\n" + caption;
    v1::UpdateMemoRequest update;
    update.mutable_memo()->set_name(memo_name);
    update.mutable_memo()->set_content(content);
    update.mutable_update_mask()->add_paths("content");
    auto updated = handlers::CallWith<v1::Memo>(
        ctx, token,
        [&](grpc::ClientContext& c) { return memos_.UpdateMemo(c, update); });
    if (!updated) {
      return std::unexpected(Failure{"update memo", updated.error()});
    }
  }

  if (continues_album) {
    album_->content = std::move(content);
    album_->resources.push_back(std::move(*resource));
    return Saved{"File added to " + memo_name, album_->thread};
  }
  album_.reset();
  Saved saved{(created.comment ? "Comment added to " : "Memo created with ") +
                  memo_name,
              created.comment ? ctx.thread->root : memo_name};
  if (!message.media_group_id.empty()) {
    album_ = Album{.media_group_id = message.media_group_id,
                   .chat_id = message.chat.id,
                   .from_id = message.from->id,
                   .memo = memo_name,
                   .thread = saved.thread,
                   .content = std::move(content),
                   .resources = {std::move(*resource)}};
  }
  return saved;
}

telegram::DownloadResult Saver::FetchFile(telegram::Bot& bot,
                                          const telegram::File& file,
                                          size_t expected_size) const {
  if (!file.file_path.starts_with('/')) {
    return bot.DownloadFile(file.file_path, max_bytes_, expected_size);
  }
  if (options_.files_dir.empty()) {
    return std::unexpected(telegram::DownloadError{
        Error("getFile gave a path on the Bot API server's disk, and "
              "TELEGRAM_FILES_DIR is not set: " +
              text::Quote(file.file_path))});
  }
  return telegram::ReadLocalFile(options_.files_dir, file.file_path,
                                 max_bytes_);
}

// An empty name means that step made nothing and is skipped. The two deletions are independent: if
// the resource can't be deleted, that is logged and the memo is still tried.
void Saver::Remove(const Created& created, const std::string& token,
                   std::stop_token stop) {
  if (!created.resource.empty()) {
    v1::DeleteResourceRequest request;
    request.set_name(created.resource);
    auto deleted = apiclient::CallWithToken<google::protobuf::Empty>(
        token, stop, [&](grpc::ClientContext& c) {
          return resources_.DeleteResource(c, request);
        });
    if (!deleted) {
      logging::StandardError().Error(
          "failed to delete resource",
          {{"name", created.resource}, {"err", deleted.error()}});
    }
  }
  if (!created.memo.empty()) {
    v1::DeleteMemoRequest request;
    request.set_name(created.memo);
    auto deleted = apiclient::CallWithToken<google::protobuf::Empty>(
        token, stop,
        [&](grpc::ClientContext& c) { return memos_.DeleteMemo(c, request); });
    if (!deleted) {
      logging::StandardError().Error(
          "failed to delete memo",
          {{"name", created.memo}, {"err", deleted.error()}});
    }
  }
}

}  // namespace tarnwick::attachments
