#include "orvane/source/network/network_source.hpp"

#include <utility>

#include "orvane/runtime/time.hpp"
#include "orvane/source/network/ipv4.hpp"
#include "orvane/source/network/read_schedule.hpp"
#include "orvane/source/network/scanner_target.hpp"
#include "orvane/source/network/sensor_scanner.hpp"

namespace orvane {

namespace {
constexpr const char* kTarget = "source::network";
// Windows wakes a timer of a millisecond only at its next clock tick, up to
// 16 ms later: a stream is read there as each datagram comes.
#ifdef _WIN32
constexpr bool kReadsInSteps = false;
#else
constexpr bool kReadsInSteps = true;
#endif
}  // namespace

std::optional<std::string> DatagramLossLog::note(std::uint64_t lost, Clock::time_point now) {
  untold_ += lost;
  total_ += lost;
  if (untold_ == 0 || (last_told_ && now - *last_told_ < kInterval)) return std::nullopt;
  last_told_ = now;
  return line();
}

std::optional<std::string> DatagramLossLog::flush() {
  if (untold_ == 0) return std::nullopt;
  return line();
}

std::string DatagramLossLog::line() {
  auto text = "Network source " + source_id_ + " lost " + std::to_string(untold_) + " datagrams (" +
              std::to_string(total_) + " since it started): the system dropped them, its receive buffer was full";
  untold_ = 0;
  return text;
}

Result<NetworkSource, NetworkSourceError> NetworkSource::make(const NetworkSourceConfig& config) {
  NetworkMode mode;
  mode.port = config.port;
  auto parse = [](const std::string& text) -> Result<std::uint32_t, NetworkSourceError> {
    if (auto a = parse_ipv4(text)) return *a;
    return err(NetworkSourceError::invalid_config(InvalidConfig::addr_parse_error()));
  };
  if (!config.multicast_group) {
    if (config.ip) {
      auto address = parse(*config.ip);
      if (!address.ok()) return err(std::move(address).error());
      mode.kind = NetworkMode::Kind::Unicast;
      mode.address = *address;
    }
  } else {
    if (!config.ip) return err(NetworkSourceError::invalid_config(InvalidConfig::missing_ip_for_multicast()));
    auto group = parse(*config.multicast_group);
    if (!group.ok()) return err(std::move(group).error());
    // Joining any other address fails only when the socket opens, after the
    // update that asked for it has been answered: the host would see success
    // and receive nothing (a group and an interface given the wrong way round).
    if (!is_ipv4_multicast(*group)) {
      return err(NetworkSourceError::invalid_config(InvalidConfig::not_multicast_group()));
    }
    auto address = parse(*config.ip);
    if (!address.ok()) return err(std::move(address).error());
    mode.kind = NetworkMode::Kind::Multicast;
    mode.group = *group;
    mode.address = *address;
  }
  return NetworkSource(mode, config.auto_scan);
}

Result<NetworkHandler, NetworkSourceError> NetworkSource::create_network_handler(NetworkSourceContext& ctx) {
  Result<NetworkHandler, NetworkHandlerError> handler = [&] {
    switch (mode_.kind) {
      case NetworkMode::Kind::Unicast:
        return NetworkHandler::from_unicast(mode_.address, mode_.port);
      case NetworkMode::Kind::Multicast:
        return NetworkHandler::from_multicast(mode_.group, mode_.address, mode_.port);
      case NetworkMode::Kind::Port:
      default:
        return NetworkHandler::from_port(mode_.port);
    }
  }();
  if (!handler.ok()) return err(NetworkSourceError::network_handler(std::move(handler).error()));
  const auto id = std::to_string(ctx.id());
  // The system may grant far less than asked for (net.core.rmem_max), which
  // shows up later only as lost datagrams. Logged before the listening line,
  // which tests wait for.
  ORVANE_INFO(kTarget, "Network source " + id + " has a receive buffer of " +
                           std::to_string(handler->receive_buffer_size()) + " bytes (asked for " +
                           std::to_string(NetworkHandler::requested_receive_buffer_size()) + ")");
  // The port actually bound, which differs from the configured one only for port 0.
  const auto port = std::to_string(handler->local_port());
  switch (mode_.kind) {
    case NetworkMode::Kind::Unicast:
      ORVANE_INFO(kTarget, "Network source " + id + " is listening on " + format_ipv4(mode_.address) + ":" + port);
      break;
    case NetworkMode::Kind::Multicast:
      ORVANE_INFO(kTarget, "Network source " + id + " is listening on " + format_ipv4(mode_.address) + ":" + port +
                               " with multicast group " + format_ipv4(mode_.group));
      break;
    case NetworkMode::Kind::Port:
      ORVANE_INFO(kTarget, "Network source " + id + " is listening on 0.0.0.0:" + port);
      break;
  }
  return std::move(handler).value();
}

NetworkSource::~NetworkSource() {
  if (scanner_ && scanner_->task.valid() && !scanner_->task.is_finished()) scanner_->task.abort();
}

Result<void, NetworkSourceError> NetworkSource::pre_start(NetworkSourceContext&) {
  SensorScanner scanner(make_source_scan(mode_), mode_.local_ip());
  auto created = SensorScanner::create("scanner", std::nullopt, [&](CronContext<SensorScanner>& ctx) {
    // Idle until the first tick: only a source with auto_scan sends one.
    ctx.cron_armed = true;
    return Result<SensorScanner, MessageError>(std::move(scanner));
  });
  // Neither building the scanner nor its default pre_start can fail.
  auto spawned = std::move(created).value();
  const Address<SensorScanner>& address = spawned.address;
  set_scanner(ScannerLink{address.boxed<CronTick>(), address.boxed<Observer<BasicSensorInfo>>(),
                          address.boxed<Signal>(), std::move(spawned.handle)});
  return {};
}

Task<Result<void, NetworkSourceError>> NetworkSource::post_start(NetworkSourceContext&) {
  if (auto_scan_ && scanner_) {
    auto sent = co_await scanner_->tick.do_send(CronTick{true});
    if (!sent.ok()) co_return err(NetworkSourceError::send_message(box_error(std::move(sent).error())));
  }
  co_return Result<void, NetworkSourceError>();
}

Task<void> NetworkSource::stop_scanner() {
  auto scanner = std::exchange(scanner_, std::nullopt);
  if (!scanner) co_return;
  co_await stop_child(scanner->signal, scanner->task, kTarget);
}

Task<Result<void, NetworkSourceError>> NetworkSource::post_stop(NetworkSourceContext& ctx) {
  co_await stop_scanner();
  co_await broadcaster_.close(drain_);
  ORVANE_INFO(kTarget, "Network source " + std::to_string(ctx.id()) + " is stopped");
  co_return Result<void, NetworkSourceError>();
}

Task<void> NetworkSource::register_observer(Recipient<Packet> recipient) {
  ORVANE_DEBUG("actor::observer", "Register Actor " + std::to_string(recipient.index()) + " as observer");
  observers_.insert(recipient);
  broadcaster_.subscribe(std::move(recipient));
  co_return;
}

Task<void> NetworkSource::unregister_observer(Recipient<Packet> recipient) {
  if (observers_.erase(recipient) != 0) {
    ORVANE_DEBUG("actor::observer", "Unregister Actor " + std::to_string(recipient.index()) + " as observer");
    broadcaster_.unsubscribe(recipient);
  }
  co_return;
}

Task<Result<void, SourceError>> NetworkSource::handle(source::command::ListenBasicSensorInfo m, NetworkSourceContext&) {
  if (!scanner_) co_return Result<void, SourceError>();
  auto sent = co_await scanner_->observers.do_send(Observer<BasicSensorInfo>::Register(std::move(m.recipient)));
  if (!sent.ok()) {
    co_return err(SourceError::network(NetworkSourceError::send_message(box_error(std::move(sent).error()))));
  }
  co_return Result<void, SourceError>();
}

Task<Result<void, SourceError>> NetworkSource::handle(source::command::UnlistenBasicSensorInfo m,
                                                      NetworkSourceContext&) {
  if (!scanner_) co_return Result<void, SourceError>();
  auto sent = co_await scanner_->observers.do_send(Observer<BasicSensorInfo>::Unregister(std::move(m.recipient)));
  if (!sent.ok()) {
    co_return err(SourceError::network(NetworkSourceError::send_message(box_error(std::move(sent).error()))));
  }
  co_return Result<void, SourceError>();
}

Task<std::optional<NetworkSourceError>> NetworkSourceContext::processing(NetworkSource& source,
                                                                         Mailbox<NetworkSource> mailbox_value) {
  std::optional<Mailbox<NetworkSource>> mailbox(std::move(mailbox_value));
  // A source that ends before it runs still stops its scanner, which would
  // otherwise go on scanning (with auto_scan) for the life of the process.
  auto started = co_await source.post_start(*this);
  if (!started.ok()) {
    co_await source.stop_scanner();
    co_return std::move(started).error();
  }
  auto opened = source.create_network_handler(*this);
  if (!opened.ok()) {
    co_await source.stop_scanner();
    co_return std::move(opened).error();
  }
  std::optional<NetworkHandler> handler(std::move(opened).value());

  ORVANE_DEBUG(kTarget, "Actor " + label_ + " started");
  state_ = ActorState::Running;
  report_state();

  std::optional<NetworkSourceError> loop_error;
  auto mail_ready = mailbox->readiness();
  auto room = source.broadcaster().room();
  // Datagrams are taken off the socket as soon as they come, also while the
  // broadcaster's queue is full: the system may have granted far less than
  // the receive buffer asked for, and what overflows it is lost. They wait
  // here, within what the system did not grant, for room in the broadcaster,
  // while the loop keeps serving its mailbox (a Signal above all).
  ReceivedPackets received(handler->queue_budget());
  // A receive error ends the loop once the packets received before it are handed on.
  std::optional<NetworkHandlerError> receive_error;
  // The last batch emptied the socket: it is looked at again only once the
  // reactor has reported it readable (or the next read step is due), not
  // after every wake (the mailbox, room in the broadcaster), where a receive
  // would mostly say "nothing yet". A wait on the socket re-arms it, so data
  // that came meanwhile ends the wait at once.
  bool drained = false;
  // A stream is read in steps, with the socket out of the reactor (which would
  // wake this thread for every datagram); `found` counts datagrams since the
  // socket was last read empty.
  ReadSchedule schedule(ReadSchedule::slow_step_for(handler->receive_buffer_size()));
  std::size_t found = 0;
  // What the system dropped on the socket (its buffer was full): nothing is
  // lost in this loop itself, which leaves datagrams in the socket once
  // `received` is full.
  DatagramLossLog losses(std::to_string(id()));
  bool stop_requested = false;
  int passes = 0;
  while (state_ == ActorState::Running) {
    // Every step below may complete without suspending; under a steady stream
    // the loop gives its thread away now and then.
    if (++passes == NetworkSource::kPassesBeforeYield) {
      passes = 0;
      co_await yield_now();
    }
    // The mailbox always comes first; then the packets received, oldest
    // first, as far as the broadcaster takes them; then a batch of datagrams.
    // Only when none of them can move does the loop wait, on all at once.
    if (auto envelope = mailbox->try_recv()) {
      {
        auto delivery = (*envelope)->handle(source, *this);
        if (delivery.valid()) co_await std::move(delivery);
      }
      envelope.reset();
      stop_requested = state_ != ActorState::Running;
      continue;
    }
    if (mailbox->ended()) {
      ORVANE_WARN(kTarget, "Mailbox is dropped, terminate the actor");
      state_ = ActorState::Stopped;
      report_state();
      stop_requested = true;
      break;
    }
    while (!received.empty() && source.broadcaster().try_broadcast(received.front())) received.pop();
    const bool backlog = !received.empty();
    if (receive_error) {
      if (received.empty()) {
        loop_error = NetworkSourceError::network_handler(std::move(*receive_error));
        break;
      }
      co_await wait_any(mail_ready, room);
      continue;
    }
    if (received.has_room()) {
      if (handler->take_readable_event()) drained = false;
      if (drained && schedule.step_due(ReadSchedule::Clock::now())) drained = false;
      if (!drained) {
        auto batch = handler->try_recv_batch(received);
        if (batch.error) receive_error = std::move(batch.error);
        if (batch.dropped != 0 || losses.untold()) {
          if (auto told = losses.note(batch.dropped, DatagramLossLog::Clock::now())) ORVANE_WARN(kTarget, *told);
        }
        drained = batch.drained();
        found += batch.received;
        if (drained && kReadsInSteps && !receive_error) {
          // Read empty: what to wait for next, with the socket in the reactor or out of it.
          const bool was_stepping = schedule.stepping();
          const auto next = schedule.after_drain(std::exchange(found, 0), ReadSchedule::Clock::now());
          if (next == ReadSchedule::Next::Step && !was_stepping) {
            handler->pause_readiness();
          } else if (next == ReadSchedule::Next::Readable && was_stepping) {
            receive_error = handler->resume_readiness();
          }
        }
        if (batch.received > 0 || receive_error) {
          // The broadcaster is full: its forwarding tasks, on this thread too,
          // move packets on before the next batch is taken.
          if (backlog) {
            passes = 0;
            co_await yield_now();
          }
          continue;
        }
      }
      if (schedule.stepping()) {
        Deadline step(schedule.next_step());
        if (received.empty()) {
          co_await wait_any(mail_ready, step);
        } else {
          co_await wait_any(mail_ready, room, step);
        }
      } else if (received.empty()) {
        co_await wait_any(mail_ready, handler->readable());
      } else {
        co_await wait_any(mail_ready, room, handler->readable());
      }
      continue;
    }
    co_await wait_any(mail_ready, room);
  }
  received.clear();
  if (auto told = losses.flush()) ORVANE_WARN(kTarget, *told);

  if (state_ != ActorState::Stopped) {
    state_ = ActorState::Stopped;
    report_state();
  }
  mailbox.reset();
  // A stop that was asked for does not wait for subscribers that no longer read.
  source.set_drain(stop_requested ? BroadcastDrain::DropUnread : BroadcastDrain::Deliver);
  auto stopped = co_await source.post_stop(*this);
  handler.reset();
  if (loop_error) co_return loop_error;
  if (!stopped.ok()) co_return std::move(stopped).error();
  co_return std::nullopt;
}

}  // namespace orvane
