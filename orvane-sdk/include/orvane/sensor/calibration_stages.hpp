// How a Sensor creates and reaches its calibration stages (the calibrator and
// the image organizer) without depending on their actor types: a factory
// makes a stage and hands back a link to it, and the stage's supervision
// events reach the Sensor as StageReports.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "orvane/actor/actor.hpp"
#include "orvane/calibration/box_calibration.hpp"
#include "orvane/packet/sensor_info.hpp"
#include "orvane/sensor/activate.hpp"
#include "orvane/sensor/frame.hpp"
#include "orvane/sensor/image_fwd.hpp"
#include "orvane/sensor/sensor_error.hpp"

namespace orvane::sensor {

enum class StageKind { Calibrator, ImageOrganizer };

/// A calibration stage's supervision event, whatever the stage's actor type.
struct StageReport {
  enum class What { Error, Terminated, StateChanged };
  StageKind kind;
  std::uint64_t id;
  What what;
  std::optional<SensorError> error;
};

/// How a Sensor reaches one running calibration stage.
class StageLink {
 public:
  virtual ~StageLink() = default;
  virtual std::uint64_t id() const = 0;
  virtual Recipient<RawFrame> raw_frames() const = 0;
  /// Absent for a stage that takes no sensor information.
  virtual std::optional<Recipient<packet::SharedSensorInfo>> sensor_info() const = 0;
  virtual Recipient<Signal> stop() const = 0;
  /// Posts Activate, waiting for room; fails when the stage has ended.
  virtual Task<Result<void, BoxedError>> activate() const = 0;
};

namespace detail {
template <class A>
Task<Result<void, BoxedError>> post_activate(Address<A> stage) {
  auto posted = co_await stage.do_send(Activate{});
  if (!posted.ok()) co_return err(box_error(std::move(posted).error()));
  co_return Result<void, BoxedError>();
}
}  // namespace detail

/// The link to a stage actor of type A, which handles RawFrame, Activate and
/// Signal, and SharedSensorInfo if it follows the sensor's information.
template <class A>
class AddressStageLink final : public StageLink {
 public:
  explicit AddressStageLink(Address<A> address) : address_(std::move(address)) {}
  std::uint64_t id() const override { return address_.index(); }
  Recipient<RawFrame> raw_frames() const override { return address_.template boxed<RawFrame>(); }
  std::optional<Recipient<packet::SharedSensorInfo>> sensor_info() const override {
    if constexpr (requires(A& a, packet::SharedSensorInfo m, context_of<A>& c) { a.handle(std::move(m), c); }) {
      return address_.template boxed<packet::SharedSensorInfo>();
    } else {
      return std::nullopt;
    }
  }
  Recipient<Signal> stop() const override { return address_.template boxed<Signal>(); }
  Task<Result<void, BoxedError>> activate() const override { return detail::post_activate(address_); }

 private:
  Address<A> address_;
};

/// A running calibration stage: its link and its task.
struct CalibrationStage {
  std::unique_ptr<StageLink> link;
  JoinHandle<void> task;
};

namespace detail {

/// A supervisor of stage actor A that turns each event into a StageReport
/// for the Sensor. Events are only ever offered (try_do_send), as the
/// framework does; the other sends exist for completeness.
template <class A>
class StageReportSender final : public Sender<SupervisionEvent<A>> {
  using M = SupervisionEvent<A>;

 public:
  StageReportSender(Recipient<StageReport> sensor, StageKind kind) : sensor_(std::move(sensor)), kind_(kind) {}

  std::uint64_t index() const override { return sensor_.index(); }
  bool is_closed() const override { return sensor_.is_closed(); }
  std::size_t capacity() const override { return sensor_.capacity(); }
  Task<Result<ReplyReceiver<M>, MailboxClosed<M>>> send(M) const override { no_reply(); }
  Task<Result<void, MailboxClosed<M>>> do_send(M event) const override {
    auto sent = co_await sensor_.do_send(report(event));
    if (sent.ok()) co_return Result<void, MailboxClosed<M>>();
    co_return err(MailboxClosed<M>(std::move(event)));
  }
  Result<ReplyReceiver<M>, TrySendFailure<M>> try_send(M) const override { no_reply(); }
  Result<void, TrySendFailure<M>> try_do_send(M event) const override {
    auto sent = sensor_.try_do_send(report(event));
    if (sent.ok()) return {};
    return err(TrySendFailure<M>(sent.error().kind() == TrySendFailure<StageReport>::Kind::Full
                                     ? TrySendFailure<M>::Kind::Full
                                     : TrySendFailure<M>::Kind::Closed,
                                 std::move(event)));
  }
  Result<ReplyReceiver<M>, MailboxClosed<M>> blocking_send(M) const override { no_reply(); }
  Result<void, MailboxClosed<M>> blocking_do_send(M event) const override {
    auto sent = sensor_.blocking_do_send(report(event));
    if (sent.ok()) return {};
    return err(MailboxClosed<M>(std::move(event)));
  }
  std::unique_ptr<Sender<M>> boxed() const override { return std::make_unique<StageReportSender>(sensor_, kind_); }

 private:
  [[noreturn]] static void no_reply() { throw std::logic_error("supervision events are posted without a reply"); }

  StageReport report(const M& event) const {
    StageReport r{kind_, event.address().index(), StageReport::What::StateChanged, std::nullopt};
    if (auto* e = std::get_if<typename M::Error>(&event.event)) {
      r.what = StageReport::What::Error;
      r.error = e->error;
    } else if (auto* t = std::get_if<typename M::Terminated>(&event.event)) {
      r.what = StageReport::What::Terminated;
      r.error = t->error;
    }
    return r;
  }

  Recipient<StageReport> sensor_;
  StageKind kind_;
};

}  // namespace detail

/// The supervisor to create stage actor A with, reporting to the Sensor.
template <class A>
Recipient<SupervisionEvent<A>> supervise_as(Recipient<StageReport> sensor, StageKind kind) {
  return Recipient<SupervisionEvent<A>>(std::make_unique<detail::StageReportSender<A>>(std::move(sensor), kind));
}

/// What a calibrator is made of.
struct CalibratorInputs {
  std::string label;  ///< "calibrator_" and the serial number
  std::uint64_t handle = 0;
  std::uint32_t serial_number = 0;
  calibration::BoxCalibration calibration;
  packet::SharedSensorInfo sensor_info;
  Recipient<Frame> processor;
  Recipient<StageReport> supervisor;
};

/// What an image organizer is made of.
struct ImageOrganizerInputs {
  std::string label;  ///< "image_organizer_" and the serial number
  std::uint64_t handle = 0;
  std::uint32_t serial_number = 0;
  std::shared_ptr<const calibration::zenth::ZenthCalibration> calibration;
  packet::SharedSensorInfo sensor_info;
  Recipient<Image> processor;
  Recipient<StageReport> supervisor;
};

/// Creates calibration stages on the current runtime.
class CalibrationStageFactory {
 public:
  virtual ~CalibrationStageFactory() = default;
  virtual Result<CalibrationStage, SensorError> create_calibrator(CalibratorInputs inputs) const = 0;
  virtual Result<CalibrationStage, SensorError> create_image_organizer(ImageOrganizerInputs inputs) const = 0;
};

/// The factory of the library's own calibration stages.
std::shared_ptr<const CalibrationStageFactory> calibration_stages();

}  // namespace orvane::sensor
