// Whole capture files through the reader and the packet builder, with a tiny
// read buffer so that records split across reads at every position. The first
// input byte picks the buffer size; the rest is the file.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "orvane/source/pcap/indexer.hpp"
#include "orvane/source/pcap/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t buffer = 1 + data[0] % 64;
  std::vector<std::uint8_t> file(data + 1, data + size);

  orvane::PcapReaderOptions options;
  options.buffer_size = buffer;
  options.fragments.max_datagrams = 4;
  auto reader = orvane::PcapReader::from_source(std::make_unique<orvane::MemorySource>(file), options);
  if (reader.ok()) {
    reader->builder().set_source_index(0xFFFFFF);
    std::size_t items = 0;
    while (auto item = reader->next()) {
      if (item->ok()) {
        const orvane::Packet& p = item->value();
        volatile std::uint8_t sink = 0;
        for (std::uint8_t b : p.payload()) sink = sink ^ b;
        for (std::uint8_t b : p.header()) sink = sink ^ b;
        (void)sink;
      }
      if (++items > 100000) __builtin_trap();  // one item per record: the stream must end
    }
    // The end is not final: a rewind replays the same stream.
    if (reader->rewind().ok()) {
      while (reader->next()) {
      }
    }
  }

  auto indexer = orvane::PcapIndexer::from_source(std::make_unique<orvane::MemorySource>(std::move(file)), buffer);
  if (indexer.ok()) {
    (void)indexer->build_index_inner();
    (void)indexer->find_offset(static_cast<std::int64_t>(size) * 1000);
  }
  return 0;
}
