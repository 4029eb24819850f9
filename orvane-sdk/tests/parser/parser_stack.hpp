// A source manager and a parser manager with the default configuration on its
// sources, as the end-to-end tests run them.
#pragma once

#include <optional>

#include "orvane/parser_manager/parser_manager.hpp"
#include "orvane/runtime/runtime.hpp"

namespace orvane::test {

/// Spawns the source manager "sources" and the parser manager "parsers" on `rt`.
inline void spawn_parser_stack(Runtime& rt, std::optional<Spawned<SourceManager>>& sources,
                               std::optional<Spawned<ParserManager>>& parsers) {
  auto guard = rt.enter();
  sources.emplace(SourceManager::run(SourceManager{}, "sources").value());
  const Address<SourceManager> source_address = sources->address;
  parsers.emplace(ParserManager::create("parsers", std::nullopt, [&](auto&) -> Result<ParserManager, ParserManagerError> {
                    return ParserManager(ParserManagerConfig::default_config(), source_address);
                  }).value());
}

}  // namespace orvane::test
