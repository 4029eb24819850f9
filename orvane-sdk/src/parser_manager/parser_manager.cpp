#include "orvane/parser_manager/parser_manager.hpp"

#include <algorithm>
#include <vector>

#include "orvane/actor/closed_recipients.hpp"
#include "orvane/actor/lane.hpp"
#include "orvane/parser/hrad_parser.hpp"
#include "orvane/parser/infz_parser.hpp"
#include "orvane/parser/panc_parser.hpp"
#include "orvane/parser/srax_parser.hpp"
#include "orvane/parser/stdv_parser.hpp"
#include "orvane/parser/waveform_parsers.hpp"
#include "parser/packet_gate.hpp"

namespace orvane {

// gcc 12 destroys a brace-initialized aggregate twice when it is built inside
// a co_await expression; messages are therefore named first.

namespace {

constexpr const char* kTarget = "parser_manager";
using Reply = Result<void, ParserManagerError>;

template <class M>
ParserManagerError send_failed(MailboxClosed<M> closed) {
  return ParserManagerError::send_message(box_error(std::move(closed)));
}

/// A registration or withdrawal whose listener has ended by the time a busy
/// parser has room for it: the parser would only drop it again.
struct EndedListener {
  template <class M>
  bool operator()(const Observer<M>& m) const {
    return m.recipient.is_closed();
  }
};

/// The manager's way to a parser's observer set. Every new sensor registers
/// its stages here; during a storm of new senders the information parser's
/// mailbox stays full, and a registration that waited for room there would
/// hold every command behind it (the host's queries through the Sdk among
/// them) for seconds. What does not fit waits in a lane instead, in order.
template <class M, class A>
Recipient<Observer<M>> producer_of(const Address<A>& parser) {
  return spilling_lane(parser.template boxed<Observer<M>>(), EndedListener{});
}

/// Registers `r` with every producer, then keeps it as a listener.
template <class M, class Producers, class Listeners>
Task<Reply> listen(Producers& producers, Listeners& listeners, Recipient<M> r) {
  // A listener that has already ended would only be pruned at the producers'
  // next record. Sensors replaced in quick succession (a storm of changing
  // information packets) leave such requests queued here by the thousand.
  if (r.is_closed()) co_return Reply();
  for (const auto& producer : producers) {
    auto message = Observer<M>::Register(r);
    auto posted = co_await producer.do_send(std::move(message));
    if (!posted.ok()) co_return err(send_failed(std::move(posted).error()));
  }
  listeners.insert(std::move(r));
  co_return Reply();
}

template <class M, class Producers, class Listeners>
Task<Reply> unlisten(Producers& producers, Listeners& listeners, Recipient<M> r) {
  if (listeners.erase(r) == 0) {
    ORVANE_DEBUG(kTarget, "Listener " + std::to_string(r.index()) + " is never registered");
    co_return Reply();
  }
  for (const auto& producer : producers) {
    // An ended listener's withdrawal may be dropped on the way: a producer
    // drops an ended listener at its next record for it, or when its set of
    // listeners grows, and until then holds only its closed mailbox.
    auto message = Observer<M>::Unregister(r);
    auto posted = co_await producer.do_send(std::move(message));
    if (!posted.ok()) co_return err(send_failed(std::move(posted).error()));
  }
  co_return Reply();
}

template <class Set>
std::vector<std::uint64_t> ids(const Set& set) {
  std::vector<std::uint64_t> out;
  for (const auto& r : set) out.push_back(r.index());
  std::sort(out.begin(), out.end());
  return out;
}

Task<void> stop_parser(Recipient<Signal> parser, JoinHandle<void> handle) {
  co_await stop_child(parser, handle, kTarget);
}

template <class P, class M>
concept Produces = requires(P& p) { p.observers(ObserversOf<M>{}); };

template <class P>
concept TakesSettings = requires(P& p, parser::command::Update u, Context<P>& ctx) { p.handle(std::move(u), ctx); };

}  // namespace

ParserManager::ParserManager(ParserManagerConfig config, const Address<SourceManager>& source_manager)
    : ParserManager(std::move(config), source_manager.boxed<source_manager::command::ListenPacket>()) {}

ParserManager::ParserManager(ParserManagerConfig config, SourceManagerLink source_manager)
    : config_(std::move(config)), source_manager_(std::move(source_manager)) {}

template <class P>
void ParserManager::adopt(Spawned<P> parser) {
  const Address<P>& a = parser.address;
  packet_listeners_.insert(parser::gated_packets(a));
  if constexpr (Produces<P, packet::SharedPoints>) points_parsers_.insert(producer_of<packet::SharedPoints>(a));
  if constexpr (Produces<P, packet::SharedRawPoints>) {
    raw_points_parsers_.insert(producer_of<packet::SharedRawPoints>(a));
  }
  if constexpr (Produces<P, packet::SharedWaveform>) waveform_parsers_.insert(producer_of<packet::SharedWaveform>(a));
  if constexpr (Produces<P, packet::SharedSensorInfo>) {
    sensor_info_parsers_.insert(producer_of<packet::SharedSensorInfo>(a));
  }
  if constexpr (Produces<P, packet::SharedPanicMessage>) {
    panic_message_parsers_.insert(producer_of<packet::SharedPanicMessage>(a));
  }
  if constexpr (TakesSettings<P>) update_parsers_.insert(a.template boxed<parser::command::Update>());
  parser_tasks_.emplace(a.template boxed<Signal>(), std::move(parser.handle));
}

void ParserManager::start_parser(packet::SdkParser kind) {
  const auto label = packet::parser_label(kind);
  // Starting an actor from its value does not fail.
  switch (kind) {
    case packet::SdkParser::Adcs: adopt(ADCSParser::run(ADCSParser{}, label).value()); break;
    case packet::SdkParser::Adcp: adopt(ADCPParser::run(ADCPParser{}, label).value()); break;
    case packet::SdkParser::Hrad: adopt(HRADParser::run(HRADParser{}, label).value()); break;
    case packet::SdkParser::Infz: adopt(INFZParser::run(INFZParser{}, label).value()); break;
    case packet::SdkParser::Panc: adopt(PANCParser::run(PANCParser{}, label).value()); break;
    case packet::SdkParser::Srax: adopt(SRAXParser::run(SRAXParser{}, label).value()); break;
    case packet::SdkParser::Stdv: adopt(STDVParser::run(STDVParser{}, label).value()); break;
  }
}

Result<void, ParserManagerError> ParserManager::pre_start(CronContext<ParserManager>&) {
  if (!config_.init_list) return {};
  // Every name is looked up before the first parser starts, so a refused list
  // leaves no parser running; "HRAD" and "HLZ4" name one parser.
  auto kinds = packet::parser_kinds_from_names(*config_.init_list);
  if (!kinds) return err(ParserManagerError::start_parser_failed(std::move(kinds).error(), "unrecognized parser"));
  for (const auto kind : *kinds) start_parser(kind);
  return {};
}

Task<void> ParserManager::task(CronContext<ParserManager>&) {
  erase_closed(points_parsers_);
  erase_closed(raw_points_parsers_);
  erase_closed(waveform_parsers_);
  erase_closed(sensor_info_parsers_);
  erase_closed(panic_message_parsers_);
  erase_closed(points_listeners_);
  erase_closed(raw_points_listeners_);
  erase_closed(waveform_listeners_);
  erase_closed(sensor_info_listeners_);
  erase_closed(panic_message_listeners_);
  co_return;
}

Task<Reply> ParserManager::post_stop(CronContext<ParserManager>&) {
  auto entries = std::move(parser_tasks_);
  parser_tasks_.clear();
  std::vector<JoinHandle<void>> stopping;
  while (!entries.empty()) {
    auto node = entries.extract(entries.begin());
    stopping.push_back(spawn(stop_parser(std::move(node.key()), std::move(node.mapped())), log::current_span()));
  }
  for (auto& h : stopping) (void)co_await h;
  co_return Reply();
}

Task<Reply> ParserManager::handle(parser_manager::command::Update m, CronContext<ParserManager>&) {
  auto section = read_parser_section(m.text);
  if (!section) co_return err(ParserManagerError::parse_config_failed(box_error(std::move(section).error())));
  // The parsers were fixed at creation: a new init_list changes nothing.
  if (!*section || !(*section)->parser_tables || (*section)->parser_tables->empty()) co_return Reply();
  const std::string text = write_parser_tables(*(*section)->parser_tables);
  for (const auto& parser : update_parsers_) {
    parser::command::Update update{text};
    auto posted = co_await parser.do_send(std::move(update));
    if (!posted.ok()) co_return err(send_failed(std::move(posted).error()));
  }
  co_return Reply();
}

Task<Reply> ParserManager::handle(parser_manager::command::ListenPoints m, CronContext<ParserManager>&) {
  co_return co_await listen(points_parsers_, points_listeners_, std::move(m.recipient));
}

Task<Reply> ParserManager::handle(parser_manager::command::ListenRawPoints m, CronContext<ParserManager>&) {
  co_return co_await listen(raw_points_parsers_, raw_points_listeners_, std::move(m.recipient));
}

Task<Reply> ParserManager::handle(parser_manager::command::UnlistenRawPoints m, CronContext<ParserManager>&) {
  co_return co_await unlisten(raw_points_parsers_, raw_points_listeners_, std::move(m.recipient));
}

Task<Reply> ParserManager::handle(parser_manager::command::ListenWaveform m, CronContext<ParserManager>&) {
  co_return co_await listen(waveform_parsers_, waveform_listeners_, std::move(m.recipient));
}

Task<Reply> ParserManager::handle(parser_manager::command::ListenSensorInfo m, CronContext<ParserManager>&) {
  co_return co_await listen(sensor_info_parsers_, sensor_info_listeners_, std::move(m.recipient));
}

Task<Reply> ParserManager::handle(parser_manager::command::UnlistenSensorInfo m, CronContext<ParserManager>&) {
  co_return co_await unlisten(sensor_info_parsers_, sensor_info_listeners_, std::move(m.recipient));
}

Task<Reply> ParserManager::handle(parser_manager::command::ListenPanicMessage m, CronContext<ParserManager>&) {
  co_return co_await listen(panic_message_parsers_, panic_message_listeners_, std::move(m.recipient));
}

Task<Reply> ParserManager::handle(parser_manager::command::RegisterParser m, CronContext<ParserManager>&) {
  source_manager::command::ListenPacket listen{m.recipient};
  auto posted = co_await source_manager_.do_send(std::move(listen));
  if (!posted.ok()) co_return err(send_failed(std::move(posted).error()));
  // The set is only handed on, never posted to: a given-up callback would
  // otherwise stay in it, and go to every new source, for good.
  erase_closed(packet_listeners_);
  packet_listeners_.insert(std::move(m.recipient));
  co_return Reply();
}

Task<void> ParserManager::handle(SourceManagerEvent event, CronContext<ParserManager>& ctx) {
  if (!std::holds_alternative<SourceManagerEvent::SourceAdded>(event.event)) co_return;
  std::optional<ParserManagerError> failure;
  // A failed post does not end the round: the remaining members are still
  // offered to the new source; the last failure is the one reported.
  erase_closed(packet_listeners_);
  for (const auto& listener : packet_listeners_) {
    source_manager::command::ListenPacket listen{listener};
    auto posted = co_await source_manager_.do_send(std::move(listen));
    if (!posted.ok()) failure = send_failed(std::move(posted).error());
  }
  if (failure) ctx.terminate(std::move(*failure));
}

ParserMembership ParserManager::handle(parser_manager::command::GetMembership) {
  ParserMembership m;
  m.packet_listeners = ids(packet_listeners_);
  m.update_parsers = ids(update_parsers_);
  m.points_parsers = ids(points_parsers_);
  m.raw_points_parsers = ids(raw_points_parsers_);
  m.waveform_parsers = ids(waveform_parsers_);
  m.sensor_info_parsers = ids(sensor_info_parsers_);
  m.panic_message_parsers = ids(panic_message_parsers_);
  m.points_listeners = ids(points_listeners_);
  m.raw_points_listeners = ids(raw_points_listeners_);
  m.waveform_listeners = ids(waveform_listeners_);
  m.sensor_info_listeners = ids(sensor_info_listeners_);
  m.panic_message_listeners = ids(panic_message_listeners_);
  for (const auto& [parser, handle] : parser_tasks_) m.parsers.push_back(parser);
  std::sort(m.parsers.begin(), m.parsers.end(), [](const auto& a, const auto& b) { return a.index() < b.index(); });
  return m;
}

}  // namespace orvane
