// The message with which a sensor lets a calibration stage start working.
#pragma once

namespace orvane::sensor {
/// Lets a calibration stage start handling raw frames.
struct Activate {};
}  // namespace orvane::sensor
