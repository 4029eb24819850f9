// Driving a file source from a host thread: its commands and requests, the
// wait for its length while the index is built, the freshness of cached
// positions, and the task that pauses the replay after the next frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "orvane/actor/address.hpp"
#include "orvane/packet/point.hpp"
#include "orvane/runtime/bounded_channel.hpp"
#include "orvane/runtime/error.hpp"
#include "orvane/runtime/result.hpp"
#include "orvane/runtime/stop_signal.hpp"
#include "orvane/source/file/file_source.hpp"

namespace orvane::cffi::replay {

/// A cached position is answered for this long (the single-precision value of 0.3 s).
inline constexpr std::chrono::nanoseconds POSITION_FRESHNESS{300'000'012};
/// Length requests while the index is being built, and the pause after each refusal.
inline constexpr int LENGTH_ATTEMPTS = 2400;
inline constexpr std::chrono::milliseconds LENGTH_RETRY_DELAY{50};

/// True while a position stored at `stored` may be answered at `now`; also
/// when the clock reads earlier than `stored`.
bool position_is_fresh(std::chrono::steady_clock::time_point stored, std::chrono::steady_clock::time_point now);

/// The failure of every post into, and request to, a source that has ended.
BoxedError channel_closed();

/// Posts a one-way command, blocking this host thread while the mailbox is full.
template <class M>
Result<void, BoxedError> post(const Address<FileSource>& source, M command) {
  if (!source.blocking_do_send(std::move(command)).ok()) return err(channel_closed());
  return {};
}

/// Posts a request and blocks this host thread until the source answers.
template <class M>
Result<reply_value_t<M>, BoxedError> ask(const Address<FileSource>& source, M request) {
  auto posted = source.blocking_send(std::move(request));
  if (!posted.ok()) return err(channel_closed());
  auto reply = std::move(posted).value().blocking_recv();
  if (!reply.ok()) return err(channel_closed());
  return std::move(reply).value();
}

/// Asks `request_length` until it gives a length, calling `pause` after each
/// refusal; "could not index pcap file" after LENGTH_ATTEMPTS refusals. A
/// transport failure ends the wait at once, and so does a pause that returns
/// false (the library is being deinitialized).
Result<std::int64_t, BoxedError> wait_for_length(
    const std::function<Result<Result<std::int64_t, SourceError>, BoxedError>()>& request_length,
    const std::function<bool()>& pause);

/// The length of the capture: starts the indexing, then waits for the index
/// with pauses of LENGTH_RETRY_DELAY, until `stop` is raised.
Result<std::int64_t, BoxedError> capture_length(const Address<FileSource>& source, const StopSignal& stop);

/// The next-frame task: pauses `source` when the first frame arrives; ends
/// without a pause when the channel closes first.
Task<void> pause_after_next_frame(BoundedChannel<packet::SharedPoints>::Receiver frames,
                                  Address<FileSource> source);

}  // namespace orvane::cffi::replay
