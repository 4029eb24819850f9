// The sensor-information exports: the number of known sensors and the
// information record of one, by position, handle or serial number, copied
// into the host's record.
#include <velorin.h>

#include <algorithm>
#include <climits>

#include "io/boundary.hpp"
#include "io/io_exports.hpp"

namespace orvane::cffi {
namespace {

/// Copies the record and releases the core's share of it; the host's record
/// stays untouched on every failure.
Result<std::int32_t, BoxedError> copy_out(Result<packet::SharedSensorInfo, BoxedError> info,
                                          OrvaneSensorInformation* out) {
  if (!info.ok()) return err(std::move(info).error());
  copy_sensor_information(**info, *out);
  return ORVANE_SUCCESS;
}

}  // namespace
}  // namespace orvane::cffi

using namespace orvane;
using namespace orvane::cffi;

extern "C" {

std::int32_t OrvaneGetSensorCount(void) {
  return run_export<std::int32_t>("OrvaneGetSensorCount", ORVANE_ERROR_SENSOR_NOT_FOUND, {},
                    [&](SdkProxy& sdk) -> Result<std::int32_t, BoxedError> {
                      auto count = sdk.send(sdk::command::GetSensorCount{});
                      if (!count.ok()) return err(std::move(count).error());
                      // The sensors are the sensors of one host's network: far below 2^31.
                      return static_cast<std::int32_t>(std::min<std::size_t>(*count, INT32_MAX));
                    });
}

std::int32_t OrvaneGetSensorInformationByIndex(std::size_t index, OrvaneSensorInformation* info) {
  return run_export<std::int32_t>("OrvaneGetSensorInformationByIndex", ORVANE_ERROR_SENSOR_NOT_FOUND, {info},
                    [&](SdkProxy& sdk) -> Result<std::int32_t, BoxedError> {
                      auto handles = sdk.send(sdk::command::GetSensorHandles{});
                      if (!handles.ok()) return err(std::move(handles).error());
                      if (index >= handles->size()) return err(box_error(MessageError("sensor not found")));
                      return copy_out(sdk.send(sdk::command::GetSensorInfoByHandle{(*handles)[index]}), info);
                    });
}

std::int32_t OrvaneGetSensorInformation(std::uint64_t handle, OrvaneSensorInformation* info) {
  return run_export<std::int32_t>("OrvaneGetSensorInformation", ORVANE_ERROR_SENSOR_NOT_FOUND, {info},
                    [&](SdkProxy& sdk) -> Result<std::int32_t, BoxedError> {
                      return copy_out(sdk.send(sdk::command::GetSensorInfoByHandle{handle}), info);
                    });
}

std::int32_t OrvaneGetSensorInformationBySerialNumber(std::uint32_t serial_number,
                                                                    OrvaneSensorInformation* info) {
  return run_export<std::int32_t>("OrvaneGetSensorInformationBySerialNumber", ORVANE_ERROR_SENSOR_NOT_FOUND, {info},
                    [&](SdkProxy& sdk) -> Result<std::int32_t, BoxedError> {
                      return copy_out(sdk.send(sdk::command::GetSensorInfoBySerialNumber{serial_number}), info);
                    });
}

}  // extern "C"
