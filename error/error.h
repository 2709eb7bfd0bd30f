// Error is a failure carried as a value: its full text and, when it wraps
// another error, that cause. Result<T> is the value-or-error of every
// operation that can fail.
//
// Errors are immutable; copies share their cause chain, so they may be read
// from any thread.

#ifndef TARNWICK_ERROR_ERROR_H_
#define TARNWICK_ERROR_ERROR_H_

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tarnwick {

class Error {
 public:
  // An error whose text is `text` and which wraps nothing.
  explicit Error(std::string text) : text_(std::move(text)) {}

  // An error whose text is `text`, already composed by the caller around the
  // text of `cause`, and which keeps `cause` reachable.
  Error(std::string text, Error cause)
      : text_(std::move(text)),
        cause_(std::make_shared<const Error>(std::move(cause))) {}

  // The error "context: cause", the usual way a layer adds its context.
  static Error Wrap(std::string_view context, Error cause) {
    std::string text(context);
    text += ": ";
    text += cause.text();
    return Error(std::move(text), std::move(cause));
  }

  // The whole text, causes included.
  const std::string& text() const { return text_; }

  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;

// The failed Result of any type, for `return Fail(...)`.
inline std::unexpected<Error> Fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

}  // namespace tarnwick

#endif  // TARNWICK_ERROR_ERROR_H_
