/*
 * Turns raw frames into range images: a batch with points is mapped to one picture column, placed
 * by its encoder value, and its points fill the rows. ImageOrganizer waits for a permit, then
 * hands the frame to an ImageJob, which runs organize_frame outside the message handler. A frame
 * whose parity has no stored layout measures one and posts it back to the organizer; later jobs of
 * that parity reuse it, so their pictures keep one size. Jobs work on the state they were given at
 * creation, so later messages do not reach them.
 */
#include "sensor/image_organizer.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <span>
#include <utility>

#include <orvane/calibration/cal_point.hpp>
#include <orvane/calibration/raw_point.hpp>
#include <orvane/calibration/zenth/calculation.hpp>
#include <orvane/calibration/zenth/image_angle.hpp>
#include <orvane/logging/log.hpp>
#include <orvane/runtime/parallel.hpp>
#include <orvane/runtime/runtime.hpp>

#include "sensor/calibrator.hpp"

namespace orvane::sensor {

namespace {

constexpr const char* kTarget = "sensor::image_organizer";
constexpr std::size_t kHistogramSize = 1024;
// A spacing has to make up at least a tenth of the column count to be considered by
// measure_spacing.
constexpr float kThresholdShare = 0.1F;
constexpr std::int32_t kDistinctSpacings = 5;
constexpr float kProbeRange = 10000.0F;
constexpr float kDegreesPerRadian = 57.29578F;
constexpr std::uint16_t kParityBit = packet::flag::FRAME_PARITY;
constexpr std::uint16_t kInvalidBit = packet::flag::INVALID;

// Callers compute in 64 bits and test here before they narrow; after the cast an overflow could no
// longer be seen.
bool fits_i32(std::int64_t v) noexcept {
  return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

/// The calculation input of a raw point, as both the columns and the pixels use it.
class CallInputs {
 public:
  CallInputs(const std::vector<double>& temperatures, std::uint16_t model)
      : temperatures_(temperatures), scale_(raw_scale_for_model(model)) {}

  calibration::CalRawPoint operator()(const packet::RawPoint& raw) const noexcept {
    // A channel without an entry in the list is calculated with temperature 0, so an empty list is
    // valid input.
    const float temperature =
        raw.channel_id < temperatures_.size() ? static_cast<float>(temperatures_[raw.channel_id]) : 0.0F;
    // bit_cast checks the sizes at compile time but not the meaning of the fields, so the two
    // point types must keep the same field order and types.
    return calibration::to_cal_raw_point(std::bit_cast<calibration::RawPoint>(raw), temperature, scale_);
  }

 private:
  // Held by reference: the list must outlive this object. In organize_frame it does, as the caller
  // owns it for the whole call.
  const std::vector<double>& temperatures_;
  calibration::RawScale scale_;
};

/// The horizontal angle, in degrees, of a probe ray at encoder value `encoder`.
std::optional<float> probe_angle(const calibration::zenth::ZenthCalibration& cal, std::uint16_t parity,
                                 std::int32_t encoder) noexcept {
  calibration::CalRawPoint in;
  in.encoder_a = static_cast<float>(encoder);
  in.encoder_b = 0.0F;
  in.range = kProbeRange;
  in.intensity = 0.0F;
  in.flags = parity;
  // The ray goes through the middle channel; with 64 channels that is channel 32.
  in.channel = static_cast<std::uint16_t>(cal.channel_count >> 1);
  in.tx_index = 0;
  in.temperature = 0.0F;
  calibration::CalPoint out{};
  calibration::zenth::raw_to_image_angle(cal, in, out);
  // An encoder value the calibration marks invalid has no angle, and probe_encoders stops widening
  // there.
  if ((out.flags & kInvalidBit) != 0) return std::nullopt;
  // `out.x` is taken as the tangent of the angle, so 1.0 gives 45 degrees.
  return std::atan(out.x) * kDegreesPerRadian;
}

}  // namespace

// Counts the encoder differences of neighbouring columns and returns the most frequent one, or the
// smaller of the two most frequent when they lie at least kDistinctSpacings apart. With 20
// columns, 15 differences of 20 and 4 of 10 both pass the threshold of 2, and the result is 10.
// With fewer than two columns there is no difference to count and the result is 0, which
// organize_frame treats as unusable for measuring.
std::int32_t measure_spacing(std::span<const FrameColumn> columns) {
  std::array<std::uint16_t, kHistogramSize> histogram{};
  for (std::size_t i = 0; i + 1 < columns.size(); ++i) {
    // Two encoders from a packet may lie further apart than 32 bits can hold.
    const std::int64_t difference =
        std::abs(static_cast<std::int64_t>(columns[i + 1].encoder) - static_cast<std::int64_t>(columns[i].encoder));
    // The last bucket collects differences of 1023 and more, so a large gap cannot index past the
    // array.
    const auto bucket = static_cast<std::size_t>(std::min<std::int64_t>(difference, kHistogramSize - 1));
    // The count stops at its maximum, as wrapping to 0 would make the most common spacing look
    // rare.
    if (histogram[bucket] < std::numeric_limits<std::uint16_t>::max()) ++histogram[bucket];
  }
  const float share = static_cast<float>(columns.size()) * kThresholdShare;
  // Capped at the highest value a bucket can hold, so a full bucket still passes in a very long
  // frame. Below ten columns the threshold is 0, but an empty bucket still cannot win, because the
  // comparisons below ask for more than the current count.
  const auto threshold = static_cast<std::uint32_t>(std::min(share, 65535.0F));

  std::uint32_t best_count = 0;
  std::int32_t best = 0;
  std::uint32_t second_count = 0;
  std::int32_t second = 0;
  for (std::size_t i = 0; i < kHistogramSize; ++i) {
    const std::uint32_t count = histogram[i];
    if (count < threshold) continue;
    // Strictly greater: on a tie the smaller spacing, met first, stays best and the other one
    // competes for second place.
    if (count > best_count) {
      second_count = best_count;
      second = best;
      best_count = count;
      best = static_cast<std::int32_t>(i);
    } else if (count > second_count) {
      second_count = count;
      second = static_cast<std::int32_t>(i);
    }
  }
  // Two clearly different spacings: columns were missed, so the smaller one is the step.
  if (second_count != 0 && std::abs(best - second) >= kDistinctSpacings) return std::min(best, second);
  return best;
}

// Gives the index of the column whose x lies nearest to `reference`, the earliest one on a tie,
// and nothing when there are no columns or no x is a number. How near is near enough is left to
// the caller, which checks the distance.
std::optional<Centre> find_centre(std::span<const FrameColumn> columns, double reference) {
  std::optional<Centre> centre;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const double distance = std::fabs(columns[i].x - reference);
    // A NaN taken as the first candidate could never be replaced, since no distance compares less
    // than it.
    if (std::isnan(distance)) continue;
    if (!centre || distance < centre->distance) centre = Centre{i, distance};
  }
  return centre;
}

// Widens the layout by one step on both sides while the angle between the outermost probes stays
// below the field of view. From centre 500 with spacing 10, two accepted steps give 480, 490, 500,
// 510, 520. The result is ascending, has the centre in the middle and so has an odd length;
// organize_frame takes this length as the picture width.
std::deque<std::int32_t> probe_encoders(std::int32_t centre, std::int32_t spacing, float fov_width,
                                        const ProbeAngle& angle) {
  std::deque<std::int32_t> encoders{centre};
  if (spacing <= 0) return encoders;
  for (std::int32_t k = 1; k <= kMaxProbeSteps; ++k) {
    const std::int64_t d = static_cast<std::int64_t>(k) * spacing;
    const std::int64_t right = centre + d;
    const std::int64_t left = centre - d;
    if (!fits_i32(right) || !fits_i32(left)) break;
    const auto a_right = angle(static_cast<std::int32_t>(right));
    const auto a_left = angle(static_cast<std::int32_t>(left));
    // One failing side ends both, which keeps the layout symmetric around the centre.
    if (!a_right || !a_left) break;
    // Written as a negated comparison so that a NaN angle ends the loop too.
    if (!(std::fabs(*a_right - *a_left) < fov_width)) break;
    encoders.push_front(static_cast<std::int32_t>(left));
    encoders.push_back(static_cast<std::int32_t>(right));
  }
  return encoders;
}

// Rebuilds a layout of known width around this frame's centre, without probing. Widths measured by
// probe_encoders are odd, so width / 2 steps to each side give exactly that many entries: 5 gives
// two steps and the centre. Where probing would just stop early at the 32-bit limit, this gives
// nothing, as a shorter layout would no longer match the width.
std::optional<std::deque<std::int32_t>> stored_encoders(std::int32_t centre, std::int32_t spacing,
                                                        std::int32_t width) {
  if (spacing <= 0 || width <= 0) return std::nullopt;
  std::deque<std::int32_t> encoders{centre};
  for (std::int32_t k = 1; k <= width / 2; ++k) {
    const std::int64_t d = static_cast<std::int64_t>(k) * spacing;
    const std::int64_t right = centre + d;
    const std::int64_t left = centre - d;
    if (!fits_i32(right) || !fits_i32(left)) return std::nullopt;
    encoders.push_front(static_cast<std::int32_t>(left));
    encoders.push_back(static_cast<std::int32_t>(right));
  }
  return encoders;
}

// Rounds to the nearest column by adding half a spacing before the division. With front 480 and
// spacing 10, encoder 497 gives (497 + 5 - 480) / 10 = 2, the column of 500. Division truncates
// toward zero, so 470 gives -5 / 10 = 0 and not -1; organize_frame therefore also compares each
// point's encoder with the layout's ends.
std::optional<std::int64_t> place_column(std::int32_t encoder, std::int32_t front, std::int32_t spacing) noexcept {
  if (spacing <= 0) return std::nullopt;
  // The sum leaves 32 bits for encoders far from the layout; 64 bits hold it.
  const std::int64_t half = spacing / 2;
  return (static_cast<std::int64_t>(encoder) + half - static_cast<std::int64_t>(front)) / spacing;
}

// Keeps one layout per parity, slot 0 for parity 0 and slot 1 for the rest. If the widths differ,
// slot 1 takes width and spacing from slot 0, whichever arrived last, so pictures of both parities
// come out equally wide: 101 and 99 become 101 and 101.
void store_frame_info(std::array<SharedFrameInfo, 2>& infos, SharedFrameInfo info) {
  if (!info) return;
  infos[info->parity == 0 ? 0 : 1] = std::move(info);
  if (infos[0] && infos[1] && infos[0]->width != infos[1]->width) {
    // Changed on a copy, because running jobs may share the stored object.
    auto aligned = std::make_shared<FrameInfo>(*infos[1]);
    aligned->width = infos[0]->width;
    aligned->spacing = infos[0]->spacing;
    infos[1] = std::move(aligned);
  }
}

// Has three outcomes: an empty result when the frame is unusable, a measured layout without an
// image when the picture cannot be built, or an image, with the layout if this call measured it.
// It changes none of its inputs, so jobs can run it side by side on the same calibration and
// temperatures.
Organized organize_frame(const calibration::zenth::ZenthCalibration& cal, const std::vector<double>& temperatures,
                         std::uint16_t model, const std::array<SharedFrameInfo, 2>& stored,
                         const std::vector<packet::SharedRawPoints>& parts, const OnMeasured& on_measured) {
  // A batch without points has no column to give.
  std::vector<const packet::RawPoints*> batches;
  batches.reserve(parts.size());
  for (const auto& part : parts) {
    if (part && !part->points.empty()) batches.push_back(part.get());
  }
  if (batches.empty()) return {};
  const packet::RawPoints& first = *batches.front();
  const auto parity = static_cast<std::uint16_t>(first.points.front().flags & kParityBit);
  const SharedFrameInfo& geometry = stored[parity == 0 ? 0 : 1];
  const CallInputs input(temperatures, model);

  // columns[i] must describe batches[i], since the pixel loop pairs them by index. The x comes
  // from the batch's middle point and the encoder from its first.
  std::vector<FrameColumn> columns = parallel_map(batches, [&](const packet::RawPoints* batch) {
    calibration::CalPoint out{};
    calibration::zenth::raw_to_image_angle(cal, input(batch->points[batch->points.size() / 2]), out);
    return FrameColumn{0, -static_cast<double>(out.x), batch->points.front().raw_x};
  });
  std::int32_t spacing = measure_spacing(columns);

  Organized result;
  std::deque<std::int32_t> encoders;
  std::int32_t width = 0;
  std::int32_t height = 0;
  if (!geometry) {
    const auto centre = find_centre(columns, 0.0);
    // Without a column close to straight ahead, or without a usable spacing, nothing is stored,
    // and the next frame of this parity tries to measure again.
    if (!centre || centre->distance > kCentreTolerance || spacing == 0) return {};
    // The height is the first batch's point count and has to fit the 32-bit picture field it is
    // cast to.
    if (first.points.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return {};
    const float fov_width = cal.horizontal_fov[1] - cal.horizontal_fov[0];
    encoders = probe_encoders(columns[centre->index].encoder, spacing, fov_width,
                              [&](std::int32_t e) { return probe_angle(cal, parity, e); });
    width = static_cast<std::int32_t>(encoders.size());
    height = static_cast<std::int32_t>(first.points.size());
    auto measured = std::make_shared<FrameInfo>();
    measured->encoders = encoders;
    // Later frames look for their centre near this x instead of 0, so they line up with the frame
    // that was measured.
    measured->reference_x = columns[centre->index].x;
    measured->width = width;
    measured->height = height;
    measured->spacing = spacing;
    measured->parity = parity;
    // Handed over before any pixel is computed, so the layout reaches the organizer even if no
    // picture follows.
    if (on_measured) on_measured(measured);
    result.measured = std::move(measured);
  } else {
    if (spacing != geometry->spacing) {
      ORVANE_WARN(kTarget, "Encoder spacing changed, expected " + std::to_string(geometry->spacing) + ", got " +
                               std::to_string(spacing));
    }
    // The stored spacing wins over the measured one; a deviating frame is only logged, and the
    // column grid stays the same from frame to frame.
    spacing = geometry->spacing;
    const auto centre = find_centre(columns, geometry->reference_x);
    // The frame has no column near the stored reference, so it cannot be aligned and is dropped
    // whole.
    if (!centre || centre->distance > kCentreTolerance) {
      ORVANE_DEBUG(kTarget, "Drop a potential incomplete frame with sequence id " + std::to_string(first.sequence_id));
      return {};
    }
    // Width and spacing are fixed, but the grid is centred on this frame's own encoder value,
    // which may differ from the measured frame's.
    auto laid_out = stored_encoders(columns[centre->index].encoder, spacing, geometry->width);
    if (!laid_out) return {};
    encoders = std::move(*laid_out);
    width = geometry->width;
    height = geometry->height;
  }

  // The encoders ascend, so these two are the smallest and largest values the picture covers.
  const std::int32_t front = encoders.front();
  const std::int32_t back = encoders.back();
  for (auto& column : columns) {
    const auto placed = place_column(column.encoder, front, spacing);
    // Fails only for a spacing that is not positive. A layout measured above is still returned,
    // just without an image.
    if (!placed) return result;
    column.column = *placed;
  }

  const bitmap::Geometry picture{width, height, bitmap::pixels_per_metre(width, cal.horizontal_fov[0], cal.horizontal_fov[1]),
                                 bitmap::pixels_per_metre(height, cal.vertical_fov[0], cal.vertical_fov[1])};
  auto data = bitmap::blank(picture);
  if (!data) return result;
  const std::span<std::uint8_t> pixels(*data);
  // One row per work item: row r holds point H - 1 - r of every batch.
  detail::parallel_for(static_cast<std::size_t>(height), [&](std::size_t r) {
    const std::size_t index = static_cast<std::size_t>(height) - 1 - r;
    // Work items write different rows, so they share no pixel and need no lock. Within a row the
    // batches go in order, so when two land in the same column the later one stays.
    for (std::size_t i = 0; i < batches.size(); ++i) {
      const auto& points = batches[i]->points;
      if (index >= points.size()) continue;  // a shorter batch leaves its pixel empty
      const packet::RawPoint& u = points[index];
      // Tests the point's own encoder, while the column came from the batch's first point. It also
      // catches points just left of the layout, which place_column would round into column 0.
      if (u.raw_x < front || u.raw_x > back) continue;
      const calibration::CalRawPoint in = input(u);
      const auto distance = calibration::zenth::raw_to_image_distance(cal, u.channel_id, u.tx_value, u.flags,
                                                                      static_cast<double>(in.range));
      // A failed distance becomes 0, but the pixel is still written with its reflectivity and
      // validity.
      const double metres = distance.ok() ? distance.value() : 0.0;
      const double reflectivity = calibration::zenth::raw_to_image_reflectivity(cal, in);
      // An invalid point keeps its distance and reflectivity in the picture and only lacks the
      // alpha bits.
      const std::uint32_t word = bitmap::pixel_word(metres, reflectivity, (u.flags & kInvalidBit) == 0);
      (void)bitmap::put_pixel(pixels, width, height, static_cast<std::int64_t>(r), columns[i].column, word);
    }
  });

  // Handle and times come from the first batch that has points, not necessarily the first part of
  // the frame.
  auto image = std::make_shared<ImageInner>();
  image->data = std::move(*data);
  image->handle = first.handle;
  image->timestamp = first.timestamp;
  image->receive_time = first.receive_time;
  result.image = std::move(image);
  return result;
}

// Without sensor info it starts with no temperatures and model 0; a later info message replaces
// the temperatures but not the model.
ImageOrganizer::ImageOrganizer(std::uint64_t handle, std::uint32_t serial_number,
                               std::shared_ptr<const calibration::zenth::ZenthCalibration> calibration,
                               Recipient<Image> processor, packet::SharedSensorInfo info, StageOptions options)
    : calibration_(std::move(calibration)),
      temperatures_(std::make_shared<const std::vector<double>>(info ? info->temperatures() : std::vector<double>{})),
      processor_(std::move(processor)),
      line_(std::make_shared<JobLine>(options.permits)),
      handle_(handle),
      serial_number_(serial_number),
      model_(info ? known_model(info->info.model) : 0),
      probe_(std::move(options.probe)) {
  // Jobs dereference the calibration without a check, so a null one is refused here.
  if (!calibration_) throw std::invalid_argument("ImageOrganizer: no Zenth calibration");
}

std::string ImageOrganizer::label_for(std::uint32_t serial_number) {
  return "image_organizer_" + std::to_string(serial_number);
}

Task<void> ImageOrganizer::handle(RawFrame frame, Context<ImageOrganizer>& ctx) {
  // Frames that arrive while idle are dropped, not kept for later, and take no permit.
  if (idle_) co_return;
  auto parts = RawFrameInner::from(std::move(frame)).parts;
  // While every permit is out, no further message is taken.
  auto permit = co_await line_->acquire();
  organize_image(std::move(parts), std::move(permit), ctx.address());
}

Task<void> ImageOrganizer::handle(packet::SharedSensorInfo info, Context<ImageOrganizer>&) {
  // Info of other sensors is ignored, as their temperatures would distort this sensor's
  // calculation.
  if (!info || info->handle != handle_) co_return;
  // Replaced whole, unknown entries kept unknown: running jobs keep the list they took.
  temperatures_ = std::make_shared<const std::vector<double>>(info->temperatures());
}

void ImageOrganizer::handle(Activate) { idle_ = false; }

// Receives the layouts that jobs post. Frames started before the first one arrives measure their
// own, and the last message stored for a parity counts.
void ImageOrganizer::handle(SharedFrameInfo info) { store_frame_info(frame_infos_, std::move(info)); }

namespace {

// Owns or shares all that run() reads, so the job needs nothing from the organizer but its
// address. `stored` is a copy of the two slots, fixed when the job was made.
struct ImageJob {
  std::shared_ptr<const calibration::zenth::ZenthCalibration> calibration;
  std::shared_ptr<const std::vector<double>> temperatures;
  std::array<SharedFrameInfo, 2> stored;
  std::uint16_t model;
  Address<ImageOrganizer> organizer;
  Recipient<Image> processor;
  std::vector<packet::SharedRawPoints> parts;
  JobProbe probe;
  JobTurn turn;

  void run() {
    // Posted as soon as it is measured, without waiting: the organizer's
    // mailbox may be full of frames that wait for this job.
    Organized result = organize_frame(*calibration, *temperatures, model, stored, parts,
                                      [this](const SharedFrameInfo& info) { (void)organizer.try_do_send(info); });
    // The probe sees the parts whether or not an image came out, and before the job uses its turn.
    if (probe) probe(parts);
    // The turn has to be used on this path too: a job without an image passes it on instead of
    // delivering.
    if (!result.image) {
      turn.pass();
      return;
    }
    // Sending inside the turn ties delivery to the job's place in the line, however long its
    // calculation took compared with the others.
    turn.deliver([&] { (void)processor.blocking_do_send(std::move(result.image)); });
  }
};

}  // namespace

void ImageOrganizer::organize_image(std::vector<packet::SharedRawPoints> parts, Semaphore::Permit permit,
                                    const Address<ImageOrganizer>& self) {
  // Too short to be an image: no job, no place in the line.
  if (parts.size() < kMinImageParts) return;
  // The place in the line is taken here and not in run(), so it follows the order in which frames
  // were handled and not the order in which jobs happen to start. The permit moves into that
  // place, and the pointers and layouts are copied as they are now.
  auto job = std::make_shared<ImageJob>(ImageJob{calibration_, temperatures_, frame_infos_, model_, self, processor_,
                                                 std::move(parts), probe_, line_->next(std::move(permit))});
  spawn_job(std::move(job));
}

}  // namespace orvane::sensor
