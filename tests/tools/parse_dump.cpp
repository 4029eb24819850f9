// parse_dump: replays a capture through the pcap reader and the packet
// decoders, without actors, and prints one line per record:
//
//   KIND HANDLE COUNT FIRST LAST
//
// KIND is the parser label (stdv, hrad, srax, infz, panc, adcp, adcs), HANDLE
// the record's sensor handle (16 hex digits), COUNT its number of points (1
// for records without points), FIRST and LAST its first and last point as
// comma-separated fields ("-" when there is none): x,y,z,reflectivity,
// relative_timestamp,flags,channel_id for points; raw_x,raw_z,range,
// intensity,relative_timestamp,flags,channel_id,tx_value for raw points;
// serial_number,model for sensor information; channel_id,peak_position,
// peak_value,noise for waveforms; header_u32_4,header_u64_20 for panics.
// A packet a decoder refuses prints "error KIND " and the error's message; a
// record the reader refuses prints "error pcap " and its report. Payloads of
// no known signature print nothing.
//
//   parse_dump [--source HANDLE] FILE
//
// Exit status: 0 after the end of the stream, 1 when the file cannot be
// opened, 2 for a usage error.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "orvane/packet/hrad.hpp"
#include "orvane/packet/panic.hpp"
#include "orvane/packet/sensor_info.hpp"
#include "orvane/packet/srax.hpp"
#include "orvane/packet/stdv.hpp"
#include "orvane/packet/waveform.hpp"
#include "orvane/packet/zenth.hpp"
#include "orvane/runtime/error.hpp"
#include "orvane/source/pcap/reader.hpp"
#include "tool_args.hpp"

namespace {

using orvane::tools::parse_u64;

using namespace orvane::packet;

std::string fields(const Point& p) {
  char b[128];
  std::snprintf(b, sizeof b, "%d,%d,%d,%u,%u,%u,%u", p.x, p.y, p.z, p.reflectivity, p.relative_timestamp, p.flags,
                p.channel_id);
  return b;
}

std::string fields(const RawPoint& p) {
  char b[128];
  std::snprintf(b, sizeof b, "%d,%d,%u,%u,%u,%u,%u,%u", p.raw_x, p.raw_z, p.range, p.intensity, p.relative_timestamp,
                p.flags, p.channel_id, p.tx_value);
  return b;
}

template <class Batch>
void print_batch(const char* kind, const Batch& batch) {
  const auto& pts = batch.points;
  std::printf("%s %016" PRIx64 " %zu %s %s\n", kind, batch.handle, pts.size(),
              pts.empty() ? "-" : fields(pts.front()).c_str(), pts.empty() ? "-" : fields(pts.back()).c_str());
}

void print_record(const char* kind, std::uint64_t handle, const std::string& first) {
  std::printf("%s %016" PRIx64 " 1 %s %s\n", kind, handle, first.c_str(), first.c_str());
}

void print_error(const char* kind, const ParserError& e) { std::printf("error %s %s\n", kind, e.message().c_str()); }

/// The decoders of one capture, with the state the stateful ones keep.
class Decoders {
 public:
  void decode(const orvane::Packet& packet) {
    const auto p = packet.payload();
    const PacketOrigin origin{packet.source_id(), packet.timestamp()};
    const std::string_view sig(reinterpret_cast<const char*>(p.data()), p.size() < 4 ? p.size() : 4);
    if (sig == "STDV") {
      stdv(p, origin);
    } else if (sig == "HRAD" || sig == "HLZ4") {
      auto r = hrad_.push(p, origin, nullptr);
      if (!r) return print_error("hrad", r.error());
      if (*r) print_batch("hrad", ***r);
    } else if (sig == "SRAX") {
      auto r = parse_srax(p, origin);
      if (!r) return print_error("srax", r.error());
      print_batch("srax", **r);
    } else if (sig == "INFZ") {
      auto r = parse_infz(p, origin);
      if (!r) return print_error("infz", r.error());
      print_record("infz", (*r)->handle,
                   std::to_string((*r)->info.serial_number) + "," + std::to_string((*r)->info.model));
    } else if (sig == "ADCP" || sig == "ADCS") {
      const char* kind = sig == "ADCP" ? "adcp" : "adcs";
      auto r = sig == "ADCP" ? parse_adcp(p, origin) : parse_adcs(p, origin);
      if (!r) return print_error(kind, r.error());
      const Waveform& w = **r;
      print_record(kind, w.handle,
                   std::to_string(w.channel_id) + "," + std::to_string(w.peak_position) + "," +
                       std::to_string(w.peak_value) + "," + std::to_string(w.noise));
    } else if (sig == "CNAP") {
      auto r = parse_panic(p, origin);
      if (!r) return print_error("panc", r.error());
      print_record("panc", (*r)->handle, std::to_string((*r)->header_u32_4) + "," + std::to_string((*r)->header_u64_20));
    }
  }

 private:
  void stdv(std::span<const std::uint8_t> p, PacketOrigin origin) {
    auto layout = stdv_layout(p);
    if (!layout) return print_error("stdv", layout.error());
    if (*layout == StdvLayout::Standard) {
      auto r = parse_stdv(p, origin, sequences_);
      if (!r) return print_error("stdv", r.error());
      return print_batch("stdv", **r);
    }
    if (*layout == StdvLayout::Ignored) return;
    auto r = *layout == StdvLayout::ZenthV7 ? parse_zenth_v7(p, origin, sequences_, nullptr)
                                            : parse_zenth_v4(p, origin, sequences_, nullptr);
    if (!r) return print_error("stdv", r.error());
    print_batch("stdv", **r);
  }

  SequenceTable sequences_;
  HradAssembler hrad_;
};

int usage() {
  std::fprintf(stderr, "usage: parse_dump [--source HANDLE] FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t source = 0;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--source") {
      if (i + 1 >= argc || !parse_u64(argv[++i], source)) return usage();
    } else if (path == nullptr && !arg.empty() && arg[0] != '-') {
      path = argv[i];
    } else {
      return usage();
    }
  }
  if (path == nullptr) return usage();

  auto reader = orvane::PcapReader::open(path);
  if (!reader) {
    std::fprintf(stderr, "parse_dump: %s\n", orvane::report(reader.error()).c_str());
    return 1;
  }
  reader->builder().set_source_index(source);
  static char out[1 << 16];
  std::setvbuf(stdout, out, _IOFBF, sizeof out);
  Decoders decoders;
  while (auto item = reader->next()) {
    if (!item->ok()) {
      std::printf("error pcap %s\n", orvane::report(item->error()).c_str());
      continue;
    }
    decoders.decode(item->value());
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
