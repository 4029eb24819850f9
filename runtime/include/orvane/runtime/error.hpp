// The error base shared by every component: a message and an optional cause,
// plus the one-line report that joins an error's chain for the log.
#pragma once

#include <memory>
#include <string>

namespace orvane {

/// An error value: its own message and, for wrapping errors, the error it wraps.
class Error {
 public:
  virtual ~Error() = default;
  virtual std::string message() const = 0;
  virtual const Error* cause() const noexcept { return nullptr; }
};

/// An owned, type-erased error that may move between threads.
using BoxedError = std::shared_ptr<const Error>;

template <class E>
BoxedError box_error(E e) {
  return std::make_shared<const std::decay_t<E>>(std::move(e));
}

/// The error's message followed by ": " and the message of each cause in turn.
std::string report(const Error& error);
inline std::string report(const BoxedError& error) { return error ? report(*error) : std::string(); }

/// An error that is just a text, optionally wrapping another error.
class MessageError final : public Error {
 public:
  explicit MessageError(std::string message, BoxedError cause = nullptr)
      : message_(std::move(message)), cause_(std::move(cause)) {}
  std::string message() const override { return message_; }
  const Error* cause() const noexcept override { return cause_.get(); }

 private:
  std::string message_;
  BoxedError cause_;
};

}  // namespace orvane
