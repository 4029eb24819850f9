// The root actor with the real managers: how it creates them, and its members.
#include "orvane/sdk/sdk.hpp"

#include "sdk/sdk_impl.hpp"

namespace orvane {

Result<Spawned<SourceManager>, SourceManagerError> SdkManagers::spawn_source_manager(
    Recipient<SupervisionEvent<SourceManager>> supervisor, Recipient<SourceManagerEvent> observer) {
  // The lambda captures by reference and moves `observer` out, so it has to run at most once and
  // before this call returns.
  return SourceManager::create("sources", std::move(supervisor),
                               [&](auto&) -> Result<SourceManager, SourceManagerError> {
                                 SourceManager manager;
                                 // In place before the manager handles anything.
                                 orvane::register_observer(manager.observers(ObserversOf<SourceManagerEvent>{}),
                                                           std::move(observer));
                                 return manager;
                               });
}

// `config` is the Sdk's whole stored text, not just its parser part; read_parser_section picks the
// section out.
Result<Spawned<ParserManager>, ParserManagerError> SdkManagers::spawn_parser_manager(
    const std::string& config, const Address<SourceManager>& source_manager,
    Recipient<SupervisionEvent<ParserManager>> supervisor) {
  return ParserManager::create("parsers", std::move(supervisor),
                               [&](auto&) -> Result<ParserManager, ParserManagerError> {
                                 auto section = read_parser_section(config);
                                 if (!section.ok()) {
                                   // An unreadable section fails the spawn, and pre_start then
                                   // wraps this error once more as StartParserManagerFailed.
                                   return err(ParserManagerError::parse_config_failed(
                                       box_error(std::move(section).error())));
                                 }
                                 auto settings = std::move(*section);
                                 // Without a `parser` table the manager starts with HRAD, INFZ,
                                 // SRAX and STDV. A table that is present replaces these defaults
                                 // altogether, even if it is empty.
                                 return ParserManager(settings ? std::move(*settings)
                                                               : ParserManagerConfig::default_config(),
                                                      source_manager);
                               });
}

Result<Spawned<SensorManager>, SensorManagerError> SdkManagers::spawn_sensor_manager(
    const Address<ParserManager>& parser_manager, Recipient<SupervisionEvent<SensorManager>> supervisor,
    Recipient<SensorManagerEvent> observer) {
  // The qualified name reaches the free function; unqualified, lookup would stop at this member of
  // the same name.
  return orvane::spawn_sensor_manager(sensor::ParserManagerLink::of(parser_manager), std::move(supervisor),
                                      std::move(observer));
}

// The member definitions live in sdk_impl.hpp, so this instantiation emits them here for code that
// includes only sdk.hpp.
template class BasicSdk<SdkManagers>;

}  // namespace orvane
