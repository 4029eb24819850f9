#include "replay/replay_control.hpp"

namespace orvane::cffi::replay {

bool position_is_fresh(std::chrono::steady_clock::time_point stored, std::chrono::steady_clock::time_point now) {
  return now < stored || now - stored < POSITION_FRESHNESS;
}

BoxedError channel_closed() { return box_error(MessageError("channel closed")); }

Result<std::int64_t, BoxedError> wait_for_length(
    const std::function<Result<Result<std::int64_t, SourceError>, BoxedError>()>& request_length,
    const std::function<bool()>& pause) {
  for (int attempts = 0;;) {
    auto reply = request_length();
    if (!reply.ok()) return err(std::move(reply).error());
    if (reply->ok()) return reply->value();
    if (++attempts == LENGTH_ATTEMPTS) return err(box_error(MessageError("could not index pcap file")));
    if (!pause()) {
      return err(box_error(MessageError("the library was deinitialized while the capture was being indexed")));
    }
  }
}

Result<std::int64_t, BoxedError> capture_length(const Address<FileSource>& source, const StopSignal& stop) {
  if (auto started = post(source, source::command::StartIndexing{}); !started.ok()) return err(started.error());
  // The deinitialization waits for this call: it must not sit out the rest
  // of two minutes of pauses (an index that failed is never answered).
  return wait_for_length([&] { return ask(source, source::command::GetLength{}); },
                         [&] { return !stop.raised_within(LENGTH_RETRY_DELAY); });
}

Task<void> pause_after_next_frame(BoundedChannel<packet::SharedPoints>::Receiver frames, Address<FileSource> source) {
  auto first = co_await frames.recv();
  if (!first) co_return;
  first.reset();
  // Closing the channel now makes every later post by a sensor fail as closed.
  frames = {};
  (void)co_await source.do_send(source::command::Pause{});
}

}  // namespace orvane::cffi::replay
