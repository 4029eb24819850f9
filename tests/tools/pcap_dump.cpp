// pcap_dump: replays a capture through the pcap reader and prints one line per
// packet: timestamp (microseconds), source id (hex), payload length, and the
// FNV-1a 64 hash of the payload (hex). A record the reader refuses prints
// "error " and the error report, in stream order.
//
//   pcap_dump [--source HANDLE] [--buffer BYTES] FILE
//
// HANDLE is the file source handle placed from bit 40 up in every source id
// (decimal or 0x-prefixed hex, any unsigned 64-bit value); BYTES the read
// buffer size. Exit status: 0 after the end of the stream, 1 when the file
// cannot be opened, 2 for a usage error.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "orvane/runtime/error.hpp"
#include "orvane/source/pcap/reader.hpp"
#include "tool_args.hpp"

namespace {

using orvane::tools::parse_u64;

std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001b3ull;
  }
  return h;
}

int usage() {
  std::fprintf(stderr, "usage: pcap_dump [--source HANDLE] [--buffer BYTES] FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t source = 0;
  orvane::PcapReaderOptions options;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--source" || arg == "--buffer") {
      std::uint64_t v = 0;
      if (i + 1 >= argc || !parse_u64(argv[++i], v)) return usage();
      if (arg == "--source") {
        source = v;
      } else {
        if (v == 0 || v > (std::uint64_t{1} << 30)) return usage();
        options.buffer_size = static_cast<std::size_t>(v);
      }
    } else if (path == nullptr && !arg.empty() && arg[0] != '-') {
      path = argv[i];
    } else {
      return usage();
    }
  }
  if (path == nullptr) return usage();

  auto reader = orvane::PcapReader::open(path, options);
  if (!reader) {
    std::fprintf(stderr, "pcap_dump: %s\n", orvane::report(reader.error()).c_str());
    return 1;
  }
  reader->builder().set_source_index(source);
  static char out[1 << 16];
  std::setvbuf(stdout, out, _IOFBF, sizeof out);
  while (auto item = reader->next()) {
    if (!item->ok()) {
      std::printf("error %s\n", orvane::report(item->error()).c_str());
      continue;
    }
    const orvane::Packet& p = item->value();
    std::printf("%" PRId64 " %016" PRIx64 " %zu %016" PRIx64 "\n", p.timestamp(), p.source_id(), p.payload().size(),
                fnv1a64(p.payload()));
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
