/*
 * Turns raw frames into packed calibrated ones, with one job per frame. The frame handler drops
 * input until Activate arrives, then takes a permit and a turn from the JobLine and hands the turn
 * to a CalibrationJob. The job scales, calibrates and quantises the batches, then uses its turn
 * either to deliver the frame or to pass. Calibration and temperatures sit behind shared pointers
 * to const data, so a job works on them without locking while the actor may already hold a newer
 * list.
 */
#include "sensor/calibrator.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include <orvane/calibration/saturate.hpp>
#include <orvane/packet/sensor_model.hpp>
#include <orvane/runtime/parallel.hpp>
#include <orvane/runtime/runtime.hpp>

namespace orvane::sensor {

namespace {

constexpr double kUnitsPerMetre = 65536.0;
// Six bits of each coordinate go to the residuals, which leaves a position step of 64/65536 m,
// just under 1 mm.
constexpr std::uint32_t kResidualBits = 0x3F;

/// x·65536 rounded half away from zero, saturated to 32 bits, with its six
/// lowest bits cleared (a multiple of 64 towards minus infinity).
std::int32_t coarse_units(float metres) noexcept {
  const double units = std::round(static_cast<double>(metres) * kUnitsPerMetre);
  const auto value = static_cast<std::uint32_t>(calibration::saturate_cast<std::int32_t>(units));
  // Masking the two's-complement pattern also floors negatives: -1 becomes -64, while 66 becomes
  // 64.
  return static_cast<std::int32_t>(value & ~kResidualBits);
}

/// A residual slope quantised to 9 bits: round(factor·residual + 255.5),
/// limited to 0..511, not-a-number giving 0.
std::uint32_t quantise_residual(float factor, float residual) noexcept {
  const float value = std::round(factor * residual + 255.5F);
  // Written as a negation so that not-a-number is caught too; casting it, or a value out of range,
  // to an integer would be undefined.
  if (!(value > 0.0F)) return 0;
  if (value > 511.0F) return 511;
  return static_cast<std::uint32_t>(value);
}

/// The factor of a residual: finer where the point's slope is at most 1.
float residual_factor(float slope, float fine, float coarse) noexcept {
  return std::fabs(slope) <= 1.0F ? fine : coarse;  // not-a-number takes the coarse one
}

// The bit copy needs both point types to keep the same layout. A size mismatch fails to compile,
// but swapped fields of equal size would silently mix up values.
calibration::RawPoint as_calibration_input(const packet::RawPoint& raw) noexcept {
  return std::bit_cast<calibration::RawPoint>(raw);
}

// OR suffices because coarse_units left these bits clear, in negatives too: -64 with bits 5 gives
// -59, and masking with 0x3F gives 5 back.
std::int32_t with_bits(std::int32_t coarse, std::uint32_t bits) noexcept {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(coarse) | (bits & kResidualBits));
}

}  // namespace

calibration::RawScale raw_scale_for_model(std::uint16_t model) noexcept {
  if (calibration::is_zenth_model(model)) return {1.0F, 1.0F, 1.0F, 1.0F};
  switch (model) {
    case 30: return {0.5F, 0.5F, 2.5F, 0.125F};
    case 31: return {1.0F, 1.0F, 2.5F, 0.25F};
    default: return {1.0F, 1.0F, 2.5F, 0.125F};
  }
}

std::uint16_t known_model(std::uint16_t code) noexcept {
  return static_cast<std::uint16_t>(packet::sensor_model_from_code(code));
}

std::vector<double> calibrator_temperatures(const packet::SensorInfo& info) {
  std::vector<double> temperatures = info.temperatures();
  // One unknown value zeroes the whole list but keeps its length: {21.5, NaN, 22.0} becomes {0.0,
  // 0.0, 0.0}.
  for (double t : temperatures) {
    if (std::isnan(t)) {
      std::fill(temperatures.begin(), temperatures.end(), 0.0);
      break;
    }
  }
  return temperatures;
}

packet::Point quantise_point(const calibration::CalPoint& p, std::uint16_t time_delta) noexcept {
  const std::int32_t x = coarse_units(p.x);
  const std::int32_t y = coarse_units(p.y);
  const std::int32_t z = coarse_units(p.z);
  const float fx = static_cast<float>(x);
  const float fy = static_cast<float>(y);
  const float fz = static_cast<float>(z);
  // The slopes come from the truncated coordinates, which stay recoverable from the packed point,
  // so the residual is measured against a slope a reader can recompute. A coarse y of 0 gives an
  // infinite or not-a-number slope, which quantise_residual turns into 0 or 511.
  const float slope_z = fz / fy;
  const float slope_x = fx / fy;
  const float residual_z = (p.z - p.origin_z) / (p.y - p.origin_y) - slope_z;
  const float residual_x = (p.x - p.origin_x) / (p.y - p.origin_y) - slope_x;
  // With factor 1536 a residual of 0.01 gives round(15.36 + 255.5) = 271, and a residual of 0
  // gives 256.
  const std::uint32_t vz = quantise_residual(residual_factor(slope_z, 1536.0F, 768.0F), residual_z);
  const std::uint32_t vx = quantise_residual(residual_factor(slope_x, 16384.0F, 8192.0F), residual_x);

  packet::Point out;
  // Each 9-bit code is split: its upper six bits go into z or x, its lower three share y. For vz =
  // 261 and vx = 258, z and x both get 32 and y gets 5 | (2 << 3) = 21.
  out.x = with_bits(x, vx >> 3);
  out.y = with_bits(y, (vz & 7) | ((vx & 7) << 3));
  out.z = with_bits(z, vz >> 3);
  // Stored in hundredths, so values from 655.35 upwards end at 65535.
  out.reflectivity = calibration::saturate_cast<std::uint16_t>(std::round(static_cast<double>(p.reflectivity) * 100.0));
  out.relative_timestamp = time_delta;
  out.flags = p.flags;
  out.channel_id = p.channel;
  return out;
}

packet::SharedPoints calibrate_part(const calibration::BoxCalibration& calibration,
                                    const std::vector<double>& temperatures, std::uint16_t model,
                                    const packet::RawPoints& part) {
  auto out = std::make_shared<packet::Points>();
  out->handle = part.handle;
  out->timestamp = part.timestamp;
  out->receive_time = part.receive_time;
  out->sequence_id = part.sequence_id;
  out->points.resize(part.points.size());
  const calibration::RawScale scale = raw_scale_for_model(model);
  for (std::size_t i = 0; i < part.points.size(); ++i) {
    const packet::RawPoint& raw = part.points[i];
    // A channel beyond the list, or any channel when the list is empty, is calibrated with
    // temperature 0.0.
    const float temperature =
        raw.channel_id < temperatures.size() ? static_cast<float>(temperatures[raw.channel_id]) : 0.0F;
    const calibration::CalRawPoint in = calibration::to_cal_raw_point(as_calibration_input(raw), temperature, scale);
    calibration::CalPoint calibrated{};
    calibration.calibrate(in, calibrated);
    out->points[i] = quantise_point(calibrated, raw.relative_timestamp);
  }
  return out;
}

Calibrator::Calibrator(std::uint64_t handle, std::uint32_t serial_number, calibration::BoxCalibration calibration,
                       Recipient<Frame> processor, packet::SharedSensorInfo info, StageOptions options)
    : calibration_(std::make_shared<const calibration::BoxCalibration>(std::move(calibration))),
      temperatures_(std::make_shared<const std::vector<double>>(info ? calibrator_temperatures(*info)
                                                                     : std::vector<double>{})),
      processor_(std::move(processor)),
      line_(std::make_shared<JobLine>(options.permits)),
      handle_(handle),
      serial_number_(serial_number),
      model_(info ? known_model(info->info.model) : 0),
      probe_(std::move(options.probe)) {}

std::string Calibrator::label_for(std::uint32_t serial_number) { return "calibrator_" + std::to_string(serial_number); }

Task<void> Calibrator::handle(RawFrame frame, Context<Calibrator>&) {
  // Frames that arrive before Activate are dropped, not queued, and use no permit.
  if (idle_) co_return;
  auto parts = RawFrameInner::from(std::move(frame)).parts;
  // While every permit is out, no further message is taken.
  auto permit = co_await line_->acquire();
  // The turn is taken here, in the actor, so turns follow the arrival of frames however long each
  // job runs.
  calibrate(std::move(parts), line_->next(std::move(permit)));
}

// Replaces the temperatures alone; the model, and with it the raw scale, stays as set at
// construction.
Task<void> Calibrator::handle(packet::SharedSensorInfo info, Context<Calibrator>&) {
  if (!info || info->handle != handle_) co_return;
  // Replaced whole: running jobs keep the list they took.
  temperatures_ = std::make_shared<const std::vector<double>>(calibrator_temperatures(*info));
}

void Calibrator::handle(Activate) { idle_ = false; }

namespace {

// Holds all that one frame needs, so it can run on another thread without touching the Calibrator.
struct CalibrationJob {
  std::shared_ptr<const calibration::BoxCalibration> calibration;
  std::shared_ptr<const std::vector<double>> temperatures;
  Recipient<Frame> processor;
  std::uint16_t model;
  std::vector<packet::SharedRawPoints> parts;
  JobProbe probe;
  JobTurn turn;

  void run() {
    // Null batches go first, since the conversion below dereferences each entry.
    std::erase(parts, nullptr);
    auto frame = std::make_shared<FrameInner>();
    frame->parts = parallel_map(parts, [this](const packet::SharedRawPoints& part) {
      return calibrate_part(*calibration, *temperatures, model, *part);
    });
    if (probe) probe(parts);
    // A frame whose batches are all empty counts as empty, just like one without batches.
    bool has_points = false;
    for (const auto& part : frame->parts) has_points = has_points || !part->points.empty();
    if (!has_points) {
      turn.pass();  // nothing to show: no frame, but the line moves on
      return;
    }
    // The result of the send is discarded, so a failed delivery is not reported.
    turn.deliver([&] { (void)processor.blocking_do_send(Frame(std::move(frame))); });
  }
};

}  // namespace

void Calibrator::calibrate(std::vector<packet::SharedRawPoints> parts, JobTurn turn) {
  // The members are copied because later frames need them too; the parts and the turn belong to
  // this frame alone and are moved.
  auto job = std::make_shared<CalibrationJob>(CalibrationJob{calibration_, temperatures_, processor_, model_,
                                                             std::move(parts), probe_, std::move(turn)});
  spawn_job(std::move(job));
}

}  // namespace orvane::sensor
