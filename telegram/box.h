// Box holds a value of type T on the heap, or nothing: the part of
// std::optional's interface that the Bot API records use, for their parts
// that are large and mostly absent, so that a record without them stays
// small (a pointer in place of the whole value). A copy copies the value.
//
// A plain value: as safe to share between threads as the T it holds.

#ifndef TARNWICK_TELEGRAM_BOX_H_
#define TARNWICK_TELEGRAM_BOX_H_

#include <memory>
#include <optional>
#include <utility>

namespace tarnwick::telegram {

template <typename T>
class Box {
 public:
  // Empty, or holding `value`; implicit, as std::optional's are.
  Box() = default;
  Box(std::nullopt_t) {}
  Box(T value) : value_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& other) : value_(Copy(other)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) value_ = Copy(other);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;

  // Whether a value is held.
  bool has_value() const { return value_ != nullptr; }
  explicit operator bool() const { return has_value(); }

  // The value held; requires one.
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return value_.get(); }
  const T* operator->() const { return value_.get(); }

  // The value held, or null.
  const T* get() const { return value_.get(); }

  // Drops the value held, if any.
  void reset() { value_.reset(); }

 private:
  static std::unique_ptr<T> Copy(const Box& other) {
    return other ? std::make_unique<T>(*other) : nullptr;
  }

  std::unique_ptr<T> value_;
};

}  // namespace tarnwick::telegram

#endif  // TARNWICK_TELEGRAM_BOX_H_
