// The error base shared by every component: a message and an optional cause,
// plus the one-line report that joins an error's chain for the log.
#pragma once

#include <memory>
#include <string>
#include <system_error>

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

/// The base of the components' error enums: a kind, a fixed message and the
/// wrapped error as cause. A transparent variant shows exactly what the
/// wrapped error shows, message and causes alike.
/// Selects the transparent form of a KindError.
struct Transparent {};

template <class Kind>
class KindError : public Error {
 public:
  KindError(Kind kind, std::string message, BoxedError cause = nullptr)
      : kind_(kind), message_(std::move(message)), inner_(std::move(cause)) {}
  KindError(Kind kind, Transparent, BoxedError inner) : kind_(kind), inner_(std::move(inner)), transparent_(true) {}

  Kind kind() const noexcept { return kind_; }
  /// The wrapped error, if the variant carries one.
  const BoxedError& inner() const noexcept { return inner_; }

  std::string message() const override { return transparent_ && inner_ ? inner_->message() : message_; }
  const Error* cause() const noexcept override {
    if (transparent_) return inner_ ? inner_->cause() : nullptr;
    return inner_.get();
  }

 private:
  Kind kind_;
  std::string message_;
  BoxedError inner_;
  bool transparent_ = false;
};

/// The system's description of an error code, as UTF-8.
std::string os_error_description(const std::error_code& code);

/// An operating-system error as text: its description and " (os error <code>)".
std::string os_error_text(const std::error_code& code);

/// An operating-system error, shown with the system's text.
class IoError final : public Error {
 public:
  explicit IoError(std::error_code code) : code_(code) {}
  /// An I/O failure that is not a system error, such as a short read.
  static IoError other(std::string text) {
    IoError e{std::error_code()};
    e.text_ = std::move(text);
    return e;
  }
  std::string message() const override { return text_.empty() ? os_error_text(code_) : text_; }
  std::error_code code() const noexcept { return code_; }

 private:
  std::error_code code_;
  std::string text_;
};

}  // namespace orvane
