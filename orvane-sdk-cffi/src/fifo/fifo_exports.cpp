// The frame FIFO's exports: a feeder task queues every frame of every sensor,
// and the host takes the front frame by polling, then releases it.
#include <algorithm>
#include <limits>
#include <string>

#include "export.hpp"
#include "fifo/fifo_buffer.hpp"
#include "sdk_proxy.hpp"

namespace orvane::cffi {
namespace {

using Outcome = Result<std::int32_t, BoxedError>;

bool fifo_enabled(SdkProxy& proxy) { return proxy.frames_listeners.count(ListenerRegistry::kFeederKey) != 0; }

// A failure with its own code: logged here, the code returned as the result.
std::int32_t failed(std::string_view name, std::string_view report, std::int32_t code) {
  log_export_failure(name, report);
  return code;
}

std::int32_t not_enabled(std::string_view name) { return failed(name, "frame fifo not enabled", ORVANE_ERROR_NOT_ENABLED); }

// What an export does with the outcome of a take that did not hand out a
// frame: a time-out is logged unless the export is silent about it, a closed
// queue means the library is going away.
std::int32_t not_taken(std::string_view name, TakeStatus status, bool log_timeout) {
  if (status == TakeStatus::Closed) return ORVANE_ERROR_NOT_INITIALIZED;
  if (status == TakeStatus::Disabled) return not_enabled(name);
  if (!log_timeout) return ORVANE_ERROR_TIMEOUT;
  return failed(name, "frame fifo timeout", ORVANE_ERROR_TIMEOUT);
}

void fill_record(const Frame& frame, OrvaneFrameRecord& record) {
  record.handle = frame->handle;
  record.timestamp = frame->timestamp;
  record.n_points = frame->points.size();
  // The core's points have the bytes of the C record.
  record.points = reinterpret_cast<const OrvanePointEx*>(frame->points.data());
}

Outcome enable(SdkProxy& proxy, std::int32_t aggregation_mode, std::uint32_t n_frames) {
  constexpr std::string_view name = "OrvaneEnableFrameFifoEx";
  // The check and the feeder's insert are one step: a second enable waits, then finds the FIFO enabled.
  std::lock_guard lock(proxy.fifo_enabling);
  if (fifo_enabled(proxy)) return failed(name, "frame fifo already enabled", ORVANE_ERROR_INVALID_STATE);
  sensor::FrameAggregationMode mode;
  if (aggregation_mode == 0) {
    mode = sensor::FrameAggregationMode::parity();
  } else if (aggregation_mode == 100000) {
    mode = sensor::FrameAggregationMode::with_period(100000);
  } else {
    return err(text_error("unsupported aggregation mode"));
  }
  if (auto set = proxy.do_send(sdk::command::SetFrameAggregationMode{mode}); !set.ok()) return err(set.error());
  proxy.fifo->set_capacity(n_frames);
  auto [recipient, frames] = Recipient<packet::SharedPoints>::create();
  sdk::command::ListenFrames listen{std::move(recipient)};
  if (auto posted = proxy.do_send(std::move(listen)); !posted.ok()) return err(posted.error());
  auto feeder = proxy.runtime->spawn(feed_fifo(proxy.fifo, std::move(frames)));
  proxy.frames_listeners.insert(ListenerRegistry::kFeederKey, nullptr, std::move(feeder));
  // Only now: a disable that stopped takes before the feeder was in place
  // found nothing to disable and must not leave this FIFO refusing takes.
  proxy.fifo->set_takes_allowed(true);
  return ORVANE_SUCCESS;
}

Outcome disable(SdkProxy& proxy) {
  constexpr std::string_view name = "OrvaneDisableFrameFifoEx";
  constexpr std::string_view refused = "frame fifo not enabled or currently acquired";
  // Checked and stopped in one step: a take that ends in between would leave
  // a frame acquired in a disabled FIFO, where nothing could release it. A
  // take already waiting for a frame ends too, rather than wait until the
  // FIFO is enabled again.
  if (!proxy.fifo->stop_takes_unless_acquired()) return failed(name, refused, ORVANE_ERROR_NOT_ENABLED);
  std::vector<JoinHandle<void>> feeders = proxy.frames_listeners.take_feeder();
  if (feeders.empty()) return failed(name, refused, ORVANE_ERROR_NOT_ENABLED);
  // The core drops the feeder's registration when it finds its channel closed.
  for (auto& feeder : feeders) feeder.abort();
  return ORVANE_SUCCESS;
}

// A take of the front frame for the exports that wait at most an unsigned
// number of milliseconds (0: without limit).
std::optional<FifoBuffer::Clock::time_point> unsigned_deadline(std::uint32_t timeout_ms) {
  return take_deadline(static_cast<std::int64_t>(timeout_ms));
}

}  // namespace
}  // namespace orvane::cffi

using orvane::cffi::SdkProxy;
namespace cffi = orvane::cffi;

extern "C" {

int32_t OrvaneEnableFrameFifoEx(int32_t aggregation_mode, uint32_t n_frames) {
  // A queue that holds no frame could never hand one out.
  if (n_frames == 0) return ORVANE_ERROR_INVALID_ARGUMENTS;
  // Waits for a lock that a host thread holds while it waits for the core.
  return cffi::run_export<int32_t, cffi::kWaitingExport>("OrvaneEnableFrameFifoEx", ORVANE_ERROR_GENERIC, {},
                                                         [&](SdkProxy& proxy) {
                                                           return cffi::enable(proxy, aggregation_mode, n_frames);
                                                         });
}

int32_t OrvaneDisableFrameFifoEx(void) {
  return cffi::run_export<int32_t, cffi::kFifoExport>("OrvaneDisableFrameFifoEx", ORVANE_ERROR_GENERIC, {},
                                                      [](SdkProxy& proxy) { return cffi::disable(proxy); });
}

int32_t OrvaneFrameFifoExGet(OrvaneFrameRecord* frame, int32_t timeout_ms) {
  constexpr std::string_view name = "OrvaneFrameFifoExGet";
  return cffi::run_export<int32_t, cffi::kFifoTakeExport>(
      name, ORVANE_ERROR_GENERIC, {frame}, [&](SdkProxy& proxy) -> cffi::Outcome {
        if (!cffi::fifo_enabled(proxy)) return cffi::not_enabled(name);
        cffi::Frame taken;
        const auto status = proxy.fifo->take(cffi::take_deadline(timeout_ms), taken);
        if (status != cffi::TakeStatus::Taken) return cffi::not_taken(name, status, true);
        cffi::fill_record(taken, *frame);
        return ORVANE_SUCCESS;
      });
}

int32_t OrvaneFrameFifoExNext(void) {
  constexpr std::string_view name = "OrvaneFrameFifoExNext";
  return cffi::run_export<int32_t, cffi::kFifoExport>(
      name, ORVANE_ERROR_GENERIC, {}, [&](SdkProxy& proxy) -> cffi::Outcome {
        if (!cffi::fifo_enabled(proxy)) return cffi::not_enabled(name);
        if (!proxy.fifo->next()) return cffi::failed(name, "frame fifo not acquired", ORVANE_ERROR_INVALID_STATE);
        return ORVANE_SUCCESS;
      });
}

int32_t OrvaneFrameFifoExEmpty(void) {
  constexpr std::string_view name = "OrvaneFrameFifoExEmpty";
  return cffi::run_export<int32_t, cffi::kFifoExport>(
      name, ORVANE_ERROR_GENERIC, {}, [&](SdkProxy& proxy) -> cffi::Outcome {
        if (!cffi::fifo_enabled(proxy)) return cffi::not_enabled(name);
        return proxy.fifo->empty() ? 1 : 0;
      });
}

int32_t OrvaneFrameFifoExSize(void) {
  constexpr std::string_view name = "OrvaneFrameFifoExSize";
  return cffi::run_export<int32_t, cffi::kFifoExport>(
      name, ORVANE_ERROR_GENERIC, {}, [&](SdkProxy& proxy) -> cffi::Outcome {
        if (!cffi::fifo_enabled(proxy)) return cffi::not_enabled(name);
        // A capacity above the largest result would read as an error code.
        const std::size_t largest = std::numeric_limits<std::int32_t>::max();
        return static_cast<std::int32_t>(std::min(proxy.fifo->capacity(), largest));
      });
}

int32_t OrvaneFrameFifoExFull(void) {
  constexpr std::string_view name = "OrvaneFrameFifoExFull";
  return cffi::run_export<int32_t, cffi::kFifoExport>(
      name, ORVANE_ERROR_GENERIC, {}, [&](SdkProxy& proxy) -> cffi::Outcome {
        if (!cffi::fifo_enabled(proxy)) return cffi::not_enabled(name);
        return proxy.fifo->is_full() ? 1 : 0;
      });
}

int64_t OrvaneFrameFifoExPeekFrameNumPoints(uint32_t timeout_ms) {
  constexpr std::string_view name = "OrvaneFrameFifoExPeekFrameNumPoints";
  return cffi::run_export<int64_t, cffi::kFifoTakeExport>(
      name, ORVANE_ERROR_GENERIC, {}, [&](SdkProxy& proxy) -> orvane::Result<int64_t, orvane::BoxedError> {
        if (!cffi::fifo_enabled(proxy)) return cffi::not_enabled(name);
        cffi::Frame taken;
        const auto status = proxy.fifo->take(cffi::unsigned_deadline(timeout_ms), taken);
        if (status != cffi::TakeStatus::Taken) return cffi::not_taken(name, status, false);
        return static_cast<int64_t>(taken->points.size());
      });
}

int32_t OrvaneFrameFifoExFillArray(const OrvaneFrameArrays* arrays, uint32_t timeout_ms) {
  constexpr std::string_view name = "OrvaneFrameFifoExFillArray";
  if (arrays == nullptr) return ORVANE_ERROR_INVALID_ARGUMENTS;
  return cffi::run_export<int32_t, cffi::kFifoTakeExport>(
      name, ORVANE_ERROR_GENERIC,
      {arrays->x, arrays->y, arrays->z, arrays->reflectivity, arrays->timestamps, arrays->flags, arrays->channel_ids,
       arrays->handle},
      [&](SdkProxy& proxy) -> cffi::Outcome {
        if (!cffi::fifo_enabled(proxy)) return cffi::not_enabled(name);
        cffi::Frame taken;
        const auto status = proxy.fifo->take(cffi::unsigned_deadline(timeout_ms), taken);
        if (status != cffi::TakeStatus::Taken) return cffi::not_taken(name, status, true);
        *arrays->handle = taken->handle;
        cffi::copy_frame(*taken, {arrays->x, arrays->y, arrays->z, arrays->reflectivity, arrays->timestamps,
                                  arrays->flags, arrays->channel_ids});
        return ORVANE_SUCCESS;
      });
}

int32_t OrvaneFrameFifoExGetSOA(OrvaneFrameRecord* frame, int32_t* x, int32_t* y, int32_t* z, uint16_t* reflectivity,
                                int64_t* timestamps, uint16_t* flags, uint16_t* channel_ids, uint32_t timeout_ms) {
  constexpr std::string_view name = "OrvaneFrameFifoExGetSOA";
  return cffi::run_export<int32_t, cffi::kFifoTakeExport>(
      name, ORVANE_ERROR_GENERIC, {frame, x, y, z, reflectivity, timestamps, flags, channel_ids},
      [&](SdkProxy& proxy) -> cffi::Outcome {
        if (!cffi::fifo_enabled(proxy)) return cffi::not_enabled(name);
        cffi::Frame taken;
        const auto status = proxy.fifo->take(cffi::unsigned_deadline(timeout_ms), taken);
        if (status != cffi::TakeStatus::Taken) return cffi::not_taken(name, status, true);
        cffi::fill_record(taken, *frame);
        cffi::copy_frame(*taken, {x, y, z, reflectivity, timestamps, flags, channel_ids});
        return ORVANE_SUCCESS;
      });
}

}  // extern "C"
