// ImageOrganizer: the stage of a Zenth-family sensor that turns its
// uncalibrated frames into range images. Every raw batch of a frame is one
// image column, placed by its encoder value around the column that looks
// straight ahead; the column geometry measured on the first frames of each
// frame parity is kept for the later ones. Jobs run like the calibrator's: on
// the blocking threads and the data-parallel pool, delivering in the order
// their frames arrived.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <orvane/actor/actor.hpp>
#include <orvane/calibration/zenth/zenth_calibration.hpp>
#include <orvane/packet/point.hpp>
#include <orvane/packet/sensor_info.hpp>
#include <orvane/runtime/error.hpp>
#include <orvane/sensor/activate.hpp>
#include <orvane/sensor/frame.hpp>
#include <orvane/sensor/sensor_error.hpp>
#include <orvane/sensor/image.hpp>

#include "sensor/job_line.hpp"

namespace orvane::sensor {

/// Frames of fewer parts are not organized.
inline constexpr std::size_t kMinImageParts = 16;
/// How far (in image coordinates) the centre column may look off its reference.
inline constexpr double kCentreTolerance = 0.05;
/// Probe steps to each side at most while measuring a parity's geometry.
inline constexpr std::int32_t kMaxProbeSteps = 1250;

/// The column found in one raw batch of a frame.
struct FrameColumn {
  std::int64_t column = 0;  ///< image column; set by the column placement
  double x = 0;             ///< minus the image x of the batch's middle point; 0 is straight ahead
  std::int32_t encoder = 0; ///< the encoder value of the batch's first point
};

/// The column geometry of one frame parity.
struct FrameInfo {
  std::deque<std::int32_t> encoders;  ///< encoder of every column, column 0 first
  double reference_x = 0;             ///< x of the centre column when measured
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t spacing = 0;  ///< encoder distance between neighbouring columns
  std::uint16_t parity = 0;  ///< 0 or 4
};
using SharedFrameInfo = std::shared_ptr<const FrameInfo>;

/// The encoder spacing of a frame: the most common difference of neighbouring
/// columns' encoders (the smaller of the two most common ones when those lie
/// 5 or more apart); 0 when nothing stands out.
std::int32_t measure_spacing(std::span<const FrameColumn> columns);

/// The first column whose x lies closest to `reference`, with that distance;
/// nothing when no column has a usable x.
struct Centre {
  std::size_t index = 0;
  double distance = 0;
};
std::optional<Centre> find_centre(std::span<const FrameColumn> columns, double reference);

/// The horizontal angle in degrees of a probe at an encoder value; nothing
/// when the probe fails.
using ProbeAngle = std::function<std::optional<float>(std::int32_t encoder)>;

/// Encoders around `centre`, `spacing` apart, widened step by step while the
/// probes at both ends succeed and span less than `fov_width` degrees.
std::deque<std::int32_t> probe_encoders(std::int32_t centre, std::int32_t spacing, float fov_width,
                                        const ProbeAngle& angle);

/// `width` encoders (odd) around `centre`, `spacing` apart; nothing when they
/// would leave the 32-bit range.
std::optional<std::deque<std::int32_t>> stored_encoders(std::int32_t centre, std::int32_t spacing,
                                                        std::int32_t width);

/// The column of an encoder in a layout starting at `front`: the nearest
/// multiple of `spacing`, computed without overflow; nothing for no spacing.
std::optional<std::int64_t> place_column(std::int32_t encoder, std::int32_t front, std::int32_t spacing) noexcept;

/// Keeps geometry measured by a job: it replaces the entry of its parity, and
/// the entry of parity 4 takes the width and spacing of parity 0 when the two
/// widths differ, so that images of both parities have the same size.
void store_frame_info(std::array<SharedFrameInfo, 2>& infos, SharedFrameInfo info);

/// What organizing one frame gave: the image (none when the frame was
/// dropped) and the geometry measured on it (none when it used stored geometry).
struct Organized {
  Image image;
  SharedFrameInfo measured;
};

/// Called with newly measured geometry as soon as it is measured, before the
/// image is built, so that later frames of the parity can use it sooner.
using OnMeasured = std::function<void(const SharedFrameInfo&)>;

/// Organizes one frame of raw batches with the geometry stored for its parity
/// (`stored[0]` for parity 0, `stored[1]` for parity 4).
Organized organize_frame(const calibration::zenth::ZenthCalibration& calibration,
                         const std::vector<double>& temperatures, std::uint16_t model,
                         const std::array<SharedFrameInfo, 2>& stored,
                         const std::vector<packet::SharedRawPoints>& parts, const OnMeasured& on_measured = {});

class ImageOrganizer : public Actor<ImageOrganizer> {
 public:
  /// The handlers report no errors; the type is the one of the Sensor's stages.
  using Error = SensorError;

  /// `info` gives the model and the first temperatures (none: model 0, no
  /// temperatures); later records of the same sensor replace the temperatures.
  ImageOrganizer(std::uint64_t handle, std::uint32_t serial_number,
                 std::shared_ptr<const calibration::zenth::ZenthCalibration> calibration, Recipient<Image> processor,
                 packet::SharedSensorInfo info = nullptr, StageOptions options = {});

  /// "image_organizer_" followed by the serial number.
  static std::string label_for(std::uint32_t serial_number);
  std::string label() const { return label_for(serial_number_); }

  Task<void> handle(RawFrame frame, Context<ImageOrganizer>& ctx);
  Task<void> handle(packet::SharedSensorInfo info, Context<ImageOrganizer>& ctx);
  void handle(Activate);
  /// Geometry measured by one of this organizer's jobs.
  void handle(SharedFrameInfo info);

 private:
  void organize_image(std::vector<packet::SharedRawPoints> parts, Semaphore::Permit permit,
                      const Address<ImageOrganizer>& self);

  std::shared_ptr<const calibration::zenth::ZenthCalibration> calibration_;
  std::shared_ptr<const std::vector<double>> temperatures_;
  Recipient<Image> processor_;
  std::shared_ptr<JobLine> line_;
  std::array<SharedFrameInfo, 2> frame_infos_;
  std::uint64_t handle_;
  std::uint32_t serial_number_;
  std::uint16_t model_;
  bool idle_ = true;
  JobProbe probe_;
};

}  // namespace orvane::sensor
