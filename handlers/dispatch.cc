#include "handlers/dispatch.h"

#include <optional>

#include "handlers/answer.h"
#include "handlers/comment.h"
#include "handlers/edit.h"
#include "handlers/record.h"
#include "handlers/start.h"
#include "handlers/text.h"

namespace tarnwick::handlers {
namespace {

using Options = Dispatcher::Options;
using telegram::Message;

// One kind of message: which messages it takes, and how it handles one.
struct Kind {
  bool (*takes)(const Options&, const Context&, const Message&);
  void (*handle)(const Options&, const Context&, const Message&);
};

// The kinds, in the order tried; the first that takes a message handles it.
constexpr Kind kKinds[] = {
    {[](const Options&, const Context&, const Message& m) {
       return IsStart(m);
     },
     [](const Options&, const Context& ctx, const Message& m) {
       HandleStart(ctx, m);
     }},
    {[](const Options&, const Context& ctx, const Message&) {
       return !ctx.token.has_value();
     },
     [](const Options&, const Context& ctx, const Message& m) {
       Answer(ctx.bot, m, "Please start the bot with /start <access_token>");
     }},
    {[](const Options&, const Context& ctx, const Message& m) {
       return ctx.thread.has_value() && !m.text.empty();
     },
     [](const Options&, const Context& ctx, const Message& m) {
       HandleComment(ctx, m);
     }},
    {[](const Options& o, const Context&, const Message& m) {
       return o.saver != nullptr && m.text.empty() &&
              attachments::CarriesFile(m);
     },
     [](const Options& o, const Context& ctx, const Message& m) {
       o.saver->Save(ctx, m);
     }},
    {[](const Options&, const Context&, const Message& m) {
       return m.text.empty();
     },
     [](const Options&, const Context& ctx, const Message& m) {
       Answer(ctx.bot, m, "Please input memo content");
     }},
    {[](const Options&, const Context&, const Message&) { return true; },
     [](const Options&, const Context& ctx, const Message& m) {
       HandleText(ctx, m);
     }},
};

}  // namespace

void Dispatcher::Handle(std::stop_token stop, telegram::Bot& bot,
                        const telegram::Update& update) const {
  if (options_.saver != nullptr) options_.saver->Observe(update);
  const Message* const message = update.message ? &*update.message : nullptr;
  const Message* const edited =
      update.edited_message ? &*update.edited_message : nullptr;
  std::optional<Hold> hold;
  if (options_.outage != nullptr && bot.InHandKept() && (message || edited)) {
    hold.emplace(*options_.outage, bot, (message ? message : edited)->chat.id,
                 stop);
  }
  // A hold that the run's stop ended leaves the update to the next run.
  struct LeaveIfLeft {
    const std::optional<Hold>& hold;
    telegram::Bot& bot;
    ~LeaveIfLeft() {
      if (hold && hold->left()) bot.Leave();
    }
  } leave_if_left{hold, bot};
  const auto context = [&](const Message& m) {
    return Context{
        .bot = bot,
        .stop = stop,
        .token = m.from ? options_.bindings->Load(m.from->id) : std::nullopt,
        .auth = options_.auth,
        .memos = options_.memos,
        .bindings = *options_.bindings,
        .records = options_.records,
        .comments = options_.comments,
        .thread = std::nullopt,
        .markdown = options_.markdown,
        .hold = hold ? &*hold : nullptr};
  };
  if (edited != nullptr && options_.edits) {
    HandleEdit(context(*edited), *edited);
  }
  // Channel posts, membership changes and callback queries carry no
  // message; a message without a sender has nobody to answer for.
  if (message == nullptr || !message->from) return;
  Context ctx = context(*message);
  // The one lookup a reply costs, for a sender who could comment.
  if (options_.comments && ctx.token && message->reply_to) {
    ctx.thread = ThreadOf(*options_.records, *message);
  }
  for (const Kind& kind : kKinds) {
    if (kind.takes(options_, ctx, *message)) {
      kind.handle(options_, ctx, *message);
      return;
    }
  }
}

}  // namespace tarnwick::handlers
