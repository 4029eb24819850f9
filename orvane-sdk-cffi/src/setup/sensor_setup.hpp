// The set-up of a sensor that has just been given an actor: its calibration
// file found, loaded and handed to the sensor's actor.
#pragma once

#include <cstdint>
#include <string>

#include "calibration/calibration_lookup.hpp"
#include "orvane/actor/address.hpp"
#include "orvane/runtime/error.hpp"
#include "orvane/runtime/result.hpp"
#include "orvane/runtime/task.hpp"
#include "orvane/sdk/commands.hpp"
#include "orvane/sensor/sensor.hpp"

namespace orvane::cffi {

/// "0x" and the handle as 16 upper-case hexadecimal digits.
std::string handle_hex(std::uint64_t handle);

/// Awaits the reply to a request posted with `send`; "channel closed" when the
/// mailbox is closed or the reply never comes.
template <class A, class M>
Task<Result<reply_value_t<M>, BoxedError>> request(const Address<A>& address, M message) {
  auto posted = co_await address.send(std::move(message));
  if (!posted.ok()) co_return err(box_error(MessageError("channel closed")));
  auto reply = co_await std::move(posted).value();
  if (!reply.ok()) co_return err(box_error(MessageError("channel closed")));
  co_return std::move(reply).value();
}

/// Asks the sensor for its information, looks up its calibration in `places`
/// and posts it to the sensor without waiting for it to be applied.
template <class SensorActor = sensor::Sensor>
Task<Result<void, BoxedError>> calibrate_sensor(Address<SensorActor> sensor, CalibrationPlaces places) {
  auto info = co_await request(sensor, sensor::command::GetSensorInfo{});
  if (!info.ok()) co_return err(std::move(info).error());
  if (!*info) co_return err(box_error(MessageError("the sensor has no sensor information")));
  const auto& record = (*info)->info;
  auto calibration = lookup_calibration(places, record.serial_number, record.model);
  if (!calibration.ok()) co_return err(std::move(calibration).error());
  // Named first: gcc 12 destroys a braced temporary inside co_await twice.
  sensor::command::SetCalibration message{std::move(*calibration)};
  auto posted = co_await sensor.do_send(std::move(message));
  if (!posted.ok()) co_return err(box_error(MessageError("channel closed")));
  co_return Result<void, BoxedError>();
}

/// Finds the sensor's actor through the Sdk at `sdk`, then calibrates it.
template <class SdkActor>
Task<Result<void, BoxedError>> set_calibration(Address<SdkActor> sdk, std::uint64_t handle, CalibrationPlaces places) {
  auto sensor = co_await request(sdk, sdk::command::GetSensorByHandle{handle});
  if (!sensor.ok()) co_return err(std::move(sensor).error());
  if (!sensor->ok()) co_return err(box_error(std::move(*sensor).error()));
  co_return co_await calibrate_sensor(std::move(*sensor).value(), std::move(places));
}

}  // namespace orvane::cffi
