// ParserManager: the actor that owns every parser actor. It starts one parser
// per configured kind, wires listeners to the parsers and the parsers (and
// raw-packet listeners) to every source, forwards per-sensor settings,
// forgets closed recipients once a second and stops its parsers when it ends.
#pragma once

#include <unordered_map>
#include <unordered_set>

#include "orvane/actor/actor.hpp"
#include "orvane/packet/parser_kind.hpp"
#include "orvane/parser/update.hpp"
#include "orvane/parser_manager/commands.hpp"
#include "orvane/parser_manager/parser_manager_config.hpp"
#include "orvane/source_manager/source_manager.hpp"

namespace orvane {

class ParserManager : public Actor<ParserManager> {
 public:
  using Error = ParserManagerError;
  using ContextType = CronContext<ParserManager>;
  /// How the manager reaches the source manager: only its ListenPacket.
  using SourceManagerLink = Recipient<source_manager::command::ListenPacket>;

  ParserManager(ParserManagerConfig config, const Address<SourceManager>& source_manager);
  ParserManager(ParserManagerConfig config, SourceManagerLink source_manager);

  const ParserManagerConfig& config() const noexcept { return config_; }

  /// Starts one parser per configured kind and enters it in the sets.
  Result<void, Error> pre_start(CronContext<ParserManager>& ctx);
  /// Forgets producers and listeners whose mailbox has closed.
  Task<void> task(CronContext<ParserManager>& ctx);
  /// Stops every parser, all at once, and waits for each to end.
  Task<Result<void, Error>> post_stop(CronContext<ParserManager>& ctx);

  Task<Result<void, Error>> handle(parser_manager::command::Update m, CronContext<ParserManager>& ctx);
  Task<Result<void, Error>> handle(parser_manager::command::ListenPoints m, CronContext<ParserManager>& ctx);
  Task<Result<void, Error>> handle(parser_manager::command::ListenRawPoints m, CronContext<ParserManager>& ctx);
  Task<Result<void, Error>> handle(parser_manager::command::UnlistenRawPoints m, CronContext<ParserManager>& ctx);
  Task<Result<void, Error>> handle(parser_manager::command::ListenWaveform m, CronContext<ParserManager>& ctx);
  Task<Result<void, Error>> handle(parser_manager::command::ListenSensorInfo m, CronContext<ParserManager>& ctx);
  Task<Result<void, Error>> handle(parser_manager::command::UnlistenSensorInfo m, CronContext<ParserManager>& ctx);
  Task<Result<void, Error>> handle(parser_manager::command::ListenPanicMessage m, CronContext<ParserManager>& ctx);
  Task<Result<void, Error>> handle(parser_manager::command::RegisterParser m, CronContext<ParserManager>& ctx);
  Task<void> handle(SourceManagerEvent event, CronContext<ParserManager>& ctx);
  ParserMembership handle(parser_manager::command::GetMembership);

 private:
  template <class M>
  using Set = std::unordered_set<Recipient<M>, RecipientHash<M>>;
  template <class M>
  using Producers = Set<Observer<M>>;

  template <class P>
  void adopt(Spawned<P> parser);
  void start_parser(packet::SdkParser kind);

  ParserManagerConfig config_;
  SourceManagerLink source_manager_;
  Set<Packet> packet_listeners_;
  Set<parser::command::Update> update_parsers_;
  Producers<packet::SharedPoints> points_parsers_;
  Set<packet::SharedPoints> points_listeners_;
  Producers<packet::SharedRawPoints> raw_points_parsers_;
  Set<packet::SharedRawPoints> raw_points_listeners_;
  Producers<packet::SharedWaveform> waveform_parsers_;
  Set<packet::SharedWaveform> waveform_listeners_;
  Producers<packet::SharedSensorInfo> sensor_info_parsers_;
  Set<packet::SharedSensorInfo> sensor_info_listeners_;
  Producers<packet::SharedPanicMessage> panic_message_parsers_;
  Set<packet::SharedPanicMessage> panic_message_listeners_;
  std::unordered_map<Recipient<Signal>, JoinHandle<void>, RecipientHash<Signal>> parser_tasks_;
};

}  // namespace orvane
