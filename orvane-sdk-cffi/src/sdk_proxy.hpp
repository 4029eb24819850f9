// The library instance behind the exports, the process-wide slot that holds
// it, and the two ways an export reaches the core: a request with a reply
// (`send`) and a message without one (`do_send`).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "control_flags.hpp"
#include "export.hpp"
#include "guarded.hpp"
#include "io/sources.hpp"
#include "listener_map.hpp"
#include "log_setup.hpp"
#include "orvane/runtime/runtime.hpp"
#include "orvane/sdk/sdk_config.hpp"
#include "sdk_types.hpp"

namespace orvane::cffi {

namespace detail {

// A reply of Result<T, E> gives Result<T, BoxedError>; any other reply R gives
// Result<R, BoxedError>.
template <class R>
struct Flatten {
  using type = R;
  static Result<R, BoxedError> apply(R reply) { return std::move(reply); }
};

template <class T, class E>
struct Flatten<Result<T, E>> {
  using type = T;
  static Result<T, BoxedError> apply(Result<T, E> reply) {
    if (reply.ok()) {
      if constexpr (std::is_void_v<T>) {
        return {};
      } else {
        return std::move(reply).value();
      }
    }
    return err(box_error(std::move(reply).error()));
  }
};

}  // namespace detail

/// What `send` gives for message M: the success value of its reply, or the error object.
template <class M>
using SendOutcome = Result<typename detail::Flatten<reply_value_t<M>>::type, BoxedError>;

class FifoBuffer;

/// Worker threads of the SDK runtime for a machine with `available` processors
/// (0: unknown): at most 4, at least 1.
std::size_t runtime_worker_threads(std::size_t available) noexcept;

/// Where the core's position answers are kept: source handle to (when, microseconds).
using PositionCache = std::map<std::uint64_t, std::pair<std::chrono::steady_clock::time_point, std::int64_t>>;

/// The library instance. Members are destroyed in reverse order of
/// declaration, so the runtime goes first (ending every task that could still
/// use the rest) and the log writer last.
class SdkProxy {
 public:
  SdkProxy() = default;
  SdkProxy(const SdkProxy&) = delete;
  SdkProxy& operator=(const SdkProxy&) = delete;
  ~SdkProxy();

  /// Builds a complete instance: logging, runtime, the default configuration,
  /// the running Sdk and the sensor event task. A failure is logged as
  /// OrvaneInitialize's, before the log writer it started is released.
  static Result<std::unique_ptr<SdkProxy>, BoxedError> create();

  /// The configuration every new instance starts with.
  static SdkConfig default_config();

  /// Posts a request and waits for its reply, on a host thread. Fails with
  /// "could not send message" when the Sdk has stopped, "could not receive
  /// message" when it drops the request, or the Sdk's own error; refused on a
  /// library thread before anything is posted.
  template <class M>
  SendOutcome<M> send(M message) const;

  /// Posts a message without a reply, waiting only for room in the mailbox.
  template <class M>
  Result<void, BoxedError> do_send(M message) const;

  // Released last: nothing to release.
  ControlFlags control_flags;
  /// The log writer this instance started, if its set-up succeeded.
  LogGuard log_guard;
  /// The frame FIFO's buffer, shared with its feeder task.
  std::shared_ptr<FifoBuffer> fifo;
  /// Held by an enable of the frame FIFO from its check to its feeder's insert.
  std::mutex fifo_enabling;
  Guarded<PositionCache> position_cache;
  /// The handle of each configured source entry, and the source-edit lock.
  SourceHandles source_handles;
  /// Closed by deinitialization: then no registration starts a callback call.
  std::shared_ptr<CallGate> call_gate = std::make_shared<CallGate>();
  ListenerMap panic_listeners;
  ListenerMap frames_listeners;
  ListenerMap points_listeners;
  ListenerMap sensor_info_listeners;
  ListenerMap parser_listeners;
  std::optional<JoinHandle<void>> sdk_task;
  std::optional<SdkAddress> sdk_address;
  Guarded<SdkConfig> config;
  // Released first.
  std::unique_ptr<Runtime> runtime;
};

template <class M>
SendOutcome<M> SdkProxy::send(M message) const {
  auto refused = refuse_on_library_thread();
  if (!refused.ok()) return err(std::move(refused).error());
  auto posted = sdk_address->blocking_send(std::move(message));
  // A closed mailbox hands the message back; it is released here.
  if (!posted.ok()) return err(text_error("could not send message"));
  auto reply = std::move(posted).value().blocking_recv();
  if (!reply.ok()) return err(text_error("could not receive message"));
  return detail::Flatten<reply_value_t<M>>::apply(std::move(reply).value());
}

template <class M>
Result<void, BoxedError> SdkProxy::do_send(M message) const {
  auto refused = refuse_on_library_thread();
  if (!refused.ok()) return refused;
  auto posted = sdk_address->blocking_do_send(std::move(message));
  if (!posted.ok()) return err(text_error("could not send message"));
  return {};
}

}  // namespace orvane::cffi
