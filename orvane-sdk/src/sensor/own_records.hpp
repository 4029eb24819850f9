// The recipient through which one sensor's stages subscribe to the parsers.
// Each stage keeps only its own sensor's records. A parser files it under
// that sensor's handle and offers it only that sensor's records; a subject
// that offers it others anyway has them dropped on its side, so that they
// take no mailbox slot, wake no stage and make the subject wait on no full
// mailbox. A closed mailbox still takes every record offered to it, so that
// its error ends the subscription.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <orvane/actor/recipient.hpp>

namespace orvane::sensor {

/// M is a shared record with the handle of the sensor it came from.
template <class M>
class OwnRecords final : public Sender<M> {
 public:
  OwnRecords(Recipient<M> stage, std::uint64_t handle) : stage_(std::move(stage)), handle_(handle) {}

  std::uint64_t index() const override { return stage_.index(); }
  bool is_closed() const override { return stage_.is_closed(); }
  std::size_t capacity() const override { return stage_.capacity(); }
  Task<Result<ReplyReceiver<M>, MailboxClosed<M>>> send(M record) const override {
    return stage_.send(std::move(record));
  }
  Task<Result<void, MailboxClosed<M>>> do_send(M record) const override {
    if (turns_away(record)) co_return Result<void, MailboxClosed<M>>();
    co_return co_await stage_.do_send(std::move(record));
  }
  Result<ReplyReceiver<M>, TrySendFailure<M>> try_send(M record) const override {
    return stage_.try_send(std::move(record));
  }
  Result<void, TrySendFailure<M>> try_do_send(M record) const override {
    if (turns_away(record)) return {};
    return stage_.try_do_send(std::move(record));
  }
  Result<ReplyReceiver<M>, MailboxClosed<M>> blocking_send(M record) const override {
    return stage_.blocking_send(std::move(record));
  }
  Result<void, MailboxClosed<M>> blocking_do_send(M record) const override {
    if (turns_away(record)) return {};
    return stage_.blocking_do_send(std::move(record));
  }
  std::unique_ptr<Sender<M>> boxed() const override { return std::make_unique<OwnRecords>(stage_, handle_); }
  std::optional<std::uint64_t> only_key() const override { return handle_; }

 private:
  // The stages drop records without a sensor too.
  bool turns_away(const M& record) const { return (!record || record->handle != handle_) && !stage_.is_closed(); }

  Recipient<M> stage_;
  std::uint64_t handle_;
};

/// `stage`, with its index, taking only the records of sensor `handle`.
template <class M>
Recipient<M> own_records(Recipient<M> stage, std::uint64_t handle) {
  return Recipient<M>(std::make_unique<OwnRecords<M>>(std::move(stage), handle));
}

}  // namespace orvane::sensor
