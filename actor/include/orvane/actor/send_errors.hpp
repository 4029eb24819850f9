// The two errors of the sending operations; both hand the undelivered message back.
#pragma once

#include <string>
#include <utility>

#include "orvane/runtime/error.hpp"

namespace orvane {

/// A waiting or blocking send found the mailbox closed.
template <class M>
class MailboxClosed final : public Error {
 public:
  explicit MailboxClosed(M message) : message_(std::move(message)) {}
  std::string message() const override { return "channel closed"; }
  /// The undelivered message, owned by the caller again.
  M& value() & { return message_; }
  const M& value() const& { return message_; }
  M&& into_inner() && { return std::move(message_); }

 private:
  M message_;
};

/// A non-waiting send was refused: no free slot, or the mailbox is closed
/// (tested first).
template <class M>
class TrySendFailure {
 public:
  enum class Kind { Full, Closed };
  TrySendFailure(Kind kind, M message) : kind_(kind), message_(std::move(message)) {}
  static TrySendFailure full(M m) { return TrySendFailure(Kind::Full, std::move(m)); }
  static TrySendFailure closed(M m) { return TrySendFailure(Kind::Closed, std::move(m)); }

  Kind kind() const noexcept { return kind_; }
  bool is_full() const noexcept { return kind_ == Kind::Full; }
  bool is_closed() const noexcept { return kind_ == Kind::Closed; }
  M& value() & { return message_; }
  const M& value() const& { return message_; }
  M&& into_inner() && { return std::move(message_); }

 private:
  Kind kind_;
  M message_;
};

}  // namespace orvane
