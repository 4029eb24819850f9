// The listener exports: registering and unregistering the five kinds of
// callback. Each registration is a channel of 8 items, the core's
// registration of the channel's recipient, and a listener task on the SDK
// runtime that hands each item to the callback.
#include <velorin.h>

#include "io/boundary.hpp"
#include "io/io_exports.hpp"
#include "io/listener_registry.hpp"

namespace orvane::cffi {

namespace {

/// The core's mode for the host's aggregation_mode: 0 parity, 100000 time
/// frames of 100000 timestamp units; the period travels in both.
std::optional<sensor::FrameAggregationMode> frame_aggregation_mode(std::int32_t mode) {
  constexpr std::uint64_t kPeriod = 100000;
  if (mode == ORVANE_FRAMES_BY_PARITY) return sensor::FrameAggregationMode{sensor::FrameAggregationMode::Tag::Parity, kPeriod};
  if (mode == ORVANE_FRAMES_BY_PERIOD) return sensor::FrameAggregationMode::with_period(kPeriod);
  // Any other value, 1 or -1 for example, gives nothing, and OrvaneListenFramesEx then fails
  // before it has sent a command or started a task.
  return std::nullopt;
}

// The address alone is the key, so one callback registered twice with different user pointers has
// both registrations under one key, and a single unregistration takes both. The cast goes through
// uintptr_t, an integer of pointer width, before it widens to the map's 64-bit key.
template <class Callback>
std::uint64_t key_of(Callback cb) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(cb));
}

/// Posts the command carrying a new channel's recipient, then starts the
/// listener task and keeps it under the callback's address. A closed mailbox
/// drops the command, and with it the channel.
template <class Item, class MakeCommand, class Deliver>
Result<void, BoxedError> register_listener(SdkProxy& sdk, ListenerRegistry& registry, std::uint64_t key,
                                           MakeCommand make_command, Deliver deliver) {
  auto [recipient, items] = Recipient<Item>::create();
  // Posting comes before the task and the registry entry exist, so on an error there is neither to
  // undo, and what is left of the channel goes with this scope.
  if (auto posted = sdk.do_send(make_command(std::move(recipient))); !posted.ok()) return err(std::move(posted).error());
  auto registration = std::make_shared<Registration>(sdk.call_gate);
  // The task gets a copy of the shared pointer and the registry then takes the original, so both
  // hold one Registration; that is how a stop made through the registry reaches enter in listen.
  // Moving it into this call would leave the registry an empty pointer.
  auto task = sdk.runtime->spawn(listen<Item>(std::move(items), registration, std::move(deliver)));
  registry.insert(key, std::move(registration), std::move(task));
  return {};
}

// The member pointer picks the registry of one kind, so this body serves all five unregister
// exports and leaves the other kinds' registrations alone.
template <class Callback>
std::int32_t unregister(const char* name, ListenerRegistry SdkProxy::*registry, Callback cb) {
  return run_export<std::int32_t>(name, ORVANE_ERROR_GENERIC, {callback_pointer(cb)}, [&](SdkProxy& sdk) -> Result<std::int32_t, BoxedError> {
    (sdk.*registry).remove(key_of(cb));
    // The removal returns no result, so a callback that was never registered, or is unregistered a
    // second time, gives success as well.
    return ORVANE_SUCCESS;
  });
}

}  // namespace

}  // namespace orvane::cffi

using namespace orvane;
using namespace orvane::cffi;

extern "C" {

// Only the pointer user is copied into the task, so what it points to must stay alive until the
// callback has been unregistered. The callback runs on the SDK runtime, not on the calling thread,
// and its first call may come before this function returns.
std::int32_t OrvaneRegisterParser(OrvaneParserCallback cb, void* user) {
  return run_export<std::int32_t>("OrvaneRegisterParser", ORVANE_ERROR_GENERIC, {callback_pointer(cb)},
                    [&](SdkProxy& sdk) -> Result<std::int32_t, BoxedError> {
                      auto done = register_listener<Packet>(
                          sdk, sdk.parser_listeners, key_of(cb),
                          [](Recipient<Packet> r) { return sdk::command::RegisterParser{std::move(r)}; },
                          [cb, user](const Packet& p) {
                            // The listener task holds the packet only until cb returns, so a host
                            // that needs the bytes later has to copy them during the call.
                            const auto v = packet_view(p);
                            cb(v.handle, v.timestamp, v.data, v.size, user);
                          });
                      if (!done.ok()) return err(std::move(done).error());
                      return ORVANE_SUCCESS;
                    });
}

std::int32_t OrvaneListenSensorInfo(OrvaneSensorInfoCallback cb, void* user) {
  return run_export<std::int32_t>("OrvaneListenSensorInfo", ORVANE_ERROR_SENSOR_NOT_FOUND, {callback_pointer(cb)},
                    [&](SdkProxy& sdk) -> Result<std::int32_t, BoxedError> {
                      auto done = register_listener<packet::SharedSensorInfo>(
                          sdk, sdk.sensor_info_listeners, key_of(cb),
                          [](Recipient<packet::SharedSensorInfo> r) { return sdk::command::ListenSensorInfo{std::move(r)}; },
                          [cb, user](const packet::SharedSensorInfo& info) {
                            // The view is made for this one call from the shared record, and the
                            // task gives up its share of that record after cb returns.
                            cb(info->handle, sensor_information_view(*info), user);
                          });
                      if (!done.ok()) return err(std::move(done).error());
                      return ORVANE_SUCCESS;
                    });
}

// Batches have a registry of their own although frames use the same callback type. One cb may thus
// be registered for both, and OrvaneUnlistenPointsEx ends only its batch registrations.
std::int32_t OrvaneListenPointsEx(OrvanePointsCallback cb, void* user) {
  return run_export<std::int32_t>("OrvaneListenPointsEx", ORVANE_ERROR_GENERIC, {callback_pointer(cb)},
                    [&](SdkProxy& sdk) -> Result<std::int32_t, BoxedError> {
                      auto done = register_listener<packet::SharedPoints>(
                          sdk, sdk.points_listeners, key_of(cb),
                          [](Recipient<packet::SharedPoints> r) { return sdk::command::ListenPoints{std::move(r)}; },
                          [cb, user](const packet::SharedPoints& batch) {
                            const auto v = points_view(*batch);
                            cb(v.handle, v.timestamp, v.n_points, v.points, user);
                          });
                      if (!done.ok()) return err(std::move(done).error());
                      return ORVANE_SUCCESS;
                    });
}

std::int32_t OrvaneListenFramesEx(std::int32_t aggregation_mode, OrvanePointsCallback cb, void* user) {
  return run_export<std::int32_t>(
      "OrvaneListenFramesEx", ORVANE_ERROR_GENERIC, {callback_pointer(cb)},
      [&](SdkProxy& sdk) -> Result<std::int32_t, BoxedError> {
        auto mode = frame_aggregation_mode(aggregation_mode);
        if (!mode) return err(text_error("unsupported aggregation mode"));
        // The mode command names no callback, so the mode is not bound to this registration. It is
        // posted before ListenFrames, and a failure here leaves the callback unregistered.
        if (auto set = sdk.do_send(sdk::command::SetFrameAggregationMode{*mode}); !set.ok()) return err(std::move(set).error());
        auto done = register_listener<packet::SharedPoints>(
            sdk, sdk.frames_listeners, key_of(cb),
            [](Recipient<packet::SharedPoints> r) { return sdk::command::ListenFrames{std::move(r)}; },
            [cb, user](const packet::SharedPoints& frame) {
              const auto v = points_view(*frame);
              cb(v.handle, v.timestamp, v.n_points, v.points, user);
            });
        if (!done.ok()) return err(std::move(done).error());
        return ORVANE_SUCCESS;
      });
}

std::int32_t OrvaneListenPanic(OrvanePanicCallback cb, void* user) {
  return run_export<std::int32_t>("OrvaneListenPanic", ORVANE_ERROR_GENERIC, {callback_pointer(cb)},
                    [&](SdkProxy& sdk) -> Result<std::int32_t, BoxedError> {
                      // The item type given here also fixes the type of the recipient, so it has
                      // to match what the command takes.
                      auto done = register_listener<packet::SharedPanicMessage>(
                          sdk, sdk.panic_listeners, key_of(cb),
                          [](Recipient<packet::SharedPanicMessage> r) {
                            return sdk::command::ListenPanicMessage{std::move(r)};
                          },
                          [cb, user](const packet::SharedPanicMessage& m) {
                            cb(m->sensor_handle, panic_view(*m), user);
                          });
                      if (!done.ok()) return err(std::move(done).error());
                      return ORVANE_SUCCESS;
                    });
}

std::int32_t OrvaneUnregisterParser(OrvaneParserCallback cb) {
  return unregister("OrvaneUnregisterParser", &SdkProxy::parser_listeners, cb);
}
std::int32_t OrvaneUnlistenSensorInfo(OrvaneSensorInfoCallback cb) {
  return unregister("OrvaneUnlistenSensorInfo", &SdkProxy::sensor_info_listeners, cb);
}
std::int32_t OrvaneUnlistenPointsEx(OrvanePointsCallback cb) {
  return unregister("OrvaneUnlistenPointsEx", &SdkProxy::points_listeners, cb);
}
// Only the registrations go: no mode command is sent, so the mode chosen through
// OrvaneListenFramesEx is left as it is.
std::int32_t OrvaneUnlistenFramesEx(OrvanePointsCallback cb) {
  return unregister("OrvaneUnlistenFramesEx", &SdkProxy::frames_listeners, cb);
}
std::int32_t OrvaneUnlistenPanic(OrvanePanicCallback cb) {
  return unregister("OrvaneUnlistenPanic", &SdkProxy::panic_listeners, cb);
}

}  // extern "C"
