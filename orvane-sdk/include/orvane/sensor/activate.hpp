// Activate: the message without payload with which a sensor lets its
// calibrator or image organizer start handling raw frames.
#pragma once

namespace orvane::sensor {

/// Ends a calibration stage's idle state; handled synchronously, empty reply.
struct Activate {};

}  // namespace orvane::sensor
