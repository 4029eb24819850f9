// parse_dump: replays a capture through the pcap reader and the packet
// decoders, without actors, and prints every field of every record, so that a
// decoder can be checked against an independent one. Each record is one line
// of KIND and NAME=VALUE fields, followed for point batches by one line per
// point, indented by two blanks:
//
//   stdv handle=H timestamp=T receive_time=R sequence_id=S points=N
//     x,y,z,reflectivity,relative_timestamp,flags,channel_id
// (the standard STDV layout; its Zenth layouts give raw points, below)
//   hrad|srax|stdv handle=H timestamp=T receive_time=R sequence_id=S
//       has_sequence_id=B points=N
//     raw_x,raw_z,range,intensity,relative_timestamp,flags,channel_id,tx_value
//   infz handle=H receive_time=R packet_size=... (every field of the sensor
//       information record, in record order)
//   adcp|adcs handle=H receive_time=R channel_id=... (every waveform field)
//   panc handle=H receive_time=R sensor_handle=... (every panic field)
//
// Handles are 16 hex digits, byte arrays are hex strings, floats are printed
// with %.9g, and the long byte arrays (the INFZ payload, waveform samples) as
// the 64-bit FNV-1a hash of all their bytes, "fnv:" and 16 hex digits.
// A packet a decoder refuses prints "error KIND " and the error's message; a
// record the reader refuses prints "error pcap " and its report. Payloads of
// no known signature print nothing.
//
//   parse_dump [--source HANDLE] [--settings FILE]... FILE
//
// --settings applies a parser-settings text (a top-level table `zenth`,
// `stdv` or `hrad` with `handle` and the sensor's settings) to the STDV and
// HRAD decoders, as their parsers take it, before the capture is read.
//
// Exit status: 0 after the end of the stream, 1 when a file cannot be opened
// or a settings text is refused, 2 for a usage error.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/packet/hrad.hpp"
#include "orvane/packet/panic.hpp"
#include "orvane/packet/sensor_info.hpp"
#include "orvane/packet/srax.hpp"
#include "orvane/packet/stdv.hpp"
#include "orvane/packet/waveform.hpp"
#include "orvane/packet/zenth.hpp"
#include "orvane/packet/zenth_settings.hpp"
#include "orvane/runtime/error.hpp"
#include "orvane/source/pcap/reader.hpp"
#include "tool_args.hpp"

namespace {

using orvane::tools::parse_u64;

using namespace orvane::packet;

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string fnv(std::span<const std::uint8_t> bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const std::uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001b3ull;
  }
  char out[32];
  std::snprintf(out, sizeof out, "fnv:%016" PRIx64, h);
  return out;
}

std::string real(float v) {
  char out[32];
  std::snprintf(out, sizeof out, "%.9g", static_cast<double>(v));
  return out;
}

/// Builds one record line of NAME=VALUE fields.
class Line {
 public:
  explicit Line(const char* kind) : text_(kind) {}
  Line& handle(const char* name, std::uint64_t v) {
    char b[32];
    std::snprintf(b, sizeof b, "%016" PRIx64, v);
    return field(name, b);
  }
  template <class T>
  Line& num(const char* name, T v) {
    return field(name, std::to_string(v));
  }
  Line& field(const char* name, const std::string& value) {
    text_ += ' ';
    text_ += name;
    text_ += '=';
    text_ += value;
    return *this;
  }
  void print() const { std::printf("%s\n", text_.c_str()); }

 private:
  std::string text_;
};

void print_point(const Point& p) {
  std::printf("  %d,%d,%d,%u,%u,%u,%u\n", p.x, p.y, p.z, p.reflectivity, p.relative_timestamp, p.flags, p.channel_id);
}

void print_point(const RawPoint& p) {
  std::printf("  %d,%d,%u,%u,%u,%u,%u,%u\n", p.raw_x, p.raw_z, p.range, p.intensity, p.relative_timestamp, p.flags,
              p.channel_id, p.tx_value);
}

void print_batch(const char* kind, const Points& batch) {
  Line(kind)
      .handle("handle", batch.handle)
      .num("timestamp", batch.timestamp)
      .num("receive_time", batch.receive_time)
      .num("sequence_id", batch.sequence_id)
      .num("points", batch.points.size())
      .print();
  for (const Point& p : batch.points) print_point(p);
}

void print_batch(const char* kind, const RawPoints& batch) {
  Line(kind)
      .handle("handle", batch.handle)
      .num("timestamp", batch.timestamp)
      .num("receive_time", batch.receive_time)
      .num("sequence_id", batch.sequence_id)
      .num("has_sequence_id", batch.has_sequence_id ? 1 : 0)
      .num("points", batch.points.size())
      .print();
  for (const RawPoint& p : batch.points) print_point(p);
}

void print_info(const SensorInfo& s) {
  const SensorInfoRecord& i = s.info;
  Line("infz")
      .handle("handle", s.handle)
      .num("receive_time", s.receive_time)
      .num("packet_size", i.packet_size)
      .num("serial_number", i.serial_number)
      .handle("info_handle", i.handle)
      .num("header_u64_20", i.header_u64_20)
      .field("header_bytes_28", hex(i.header_bytes_28))
      .num("header_u32_44", i.header_u32_44)
      .num("model", i.model)
      .num("reserved_46", i.reserved_46)
      .num("header_u32_48", i.header_u32_48)
      .num("header_u32_16", i.header_u32_16)
      .field("body_bytes", hex(i.body_bytes))
      .field("reserved_72", hex(i.reserved_72))
      .num("body_byte_33", i.body_byte_33)
      .num("channel_count_low", i.channel_count_low)
      .num("channel_count", i.channel_count)
      .num("mode_flags", i.mode_flags)
      .num("temperature", i.temperature)
      .num("header_byte_7", i.header_byte_7)
      .num("reserved_91", i.reserved_91)
      .field("body_float", real(i.body_float))
      .field("reserved_96", hex(i.reserved_96))
      .field("payload", fnv(i.payload))
      .field("body", hex(i.body))
      .num("body_length", i.body_length)
      .num("payload_length", i.payload_length)
      .print();
}

void print_waveform(const char* kind, const Waveform& w) {
  Line(kind)
      .handle("handle", w.handle)
      .num("receive_time", w.receive_time)
      .num("channel_id", w.channel_id)
      .num("aux_index", w.aux_index)
      .num("peak_position", w.peak_position)
      .num("peak_value", w.peak_value)
      .num("aux_value", w.aux_value)
      .num("noise", w.noise)
      .field("aux_float", real(w.aux_float))
      .num("header_u32_4", w.header_u32_4)
      .num("timestamp", w.timestamp)
      .num("header_u16_16", w.header_u16_16)
      .field("samples", fnv(w.samples))
      .print();
}

void print_panic(const PanicMessage& m) {
  Line("panc")
      .handle("handle", m.handle)
      .num("receive_time", m.receive_time)
      .handle("sensor_handle", m.sensor_handle)
      .num("header_u32_4", m.header_u32_4)
      .field("header_bytes_12", hex(m.header_bytes_12))
      .num("reserved_20", m.reserved_20)
      .num("header_u64_20", m.header_u64_20)
      .print();
}

void print_error(const char* kind, const ParserError& e) { std::printf("error %s %s\n", kind, e.message().c_str()); }

/// The decoders of one capture, with the state the stateful ones keep.
class Decoders {
 public:
  /// Applies a settings text as the STDV and HRAD parsers do; the reason when
  /// either refuses it.
  std::optional<std::string> apply_settings(const std::string& text) {
    if (auto r = stdv_settings_.update(text); !r) return r.error().message();
    if (auto r = hrad_settings_.update(text); !r) return r.error().message();
    return std::nullopt;
  }

  void decode(const orvane::Packet& packet) {
    const auto p = packet.payload();
    const PacketOrigin origin{packet.source_id(), packet.timestamp()};
    const std::string_view sig(reinterpret_cast<const char*>(p.data()), p.size() < 4 ? p.size() : 4);
    if (sig == "STDV") {
      stdv(p, origin);
    } else if (sig == "HRAD" || sig == "HLZ4") {
      auto r = hrad_.push(p, origin, hrad_settings_.lookup(origin.handle));
      if (!r) return print_error("hrad", r.error());
      if (*r) print_batch("hrad", ***r);
    } else if (sig == "SRAX") {
      auto r = parse_srax(p, origin);
      if (!r) return print_error("srax", r.error());
      print_batch("srax", **r);
    } else if (sig == "INFZ") {
      auto r = parse_infz(p, origin);
      if (!r) return print_error("infz", r.error());
      print_info(**r);
    } else if (sig == "ADCP" || sig == "ADCS") {
      const char* kind = sig == "ADCP" ? "adcp" : "adcs";
      auto r = sig == "ADCP" ? parse_adcp(p, origin) : parse_adcs(p, origin);
      if (!r) return print_error(kind, r.error());
      print_waveform(kind, **r);
    } else if (sig == "CNAP") {
      auto r = parse_panic(p, origin);
      if (!r) return print_error("panc", r.error());
      print_panic(**r);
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
    const stdv::Config* settings = stdv_settings_.lookup(origin.handle);
    auto r = *layout == StdvLayout::ZenthV7 ? parse_zenth_v7(p, origin, sequences_, settings)
                                            : parse_zenth_v4(p, origin, sequences_, settings);
    if (!r) return print_error("stdv", r.error());
    print_batch("stdv", **r);
  }

  SequenceTable sequences_;
  HradAssembler hrad_;
  stdv::SettingsTable stdv_settings_;
  hrad::SettingsTable hrad_settings_;
};

int usage() {
  std::fprintf(stderr, "usage: parse_dump [--source HANDLE] [--settings FILE]... FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t source = 0;
  const char* path = nullptr;
  std::vector<const char*> settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--source") {
      if (i + 1 >= argc || !parse_u64(argv[++i], source)) return usage();
    } else if (arg == "--settings") {
      if (i + 1 >= argc) return usage();
      settings.push_back(argv[++i]);
    } else if (path == nullptr && !arg.empty() && arg[0] != '-') {
      path = argv[i];
    } else {
      return usage();
    }
  }
  if (path == nullptr) return usage();

  Decoders decoders;
  for (const char* file : settings) {
    std::ifstream in(file, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "parse_dump: cannot read %s\n", file);
      return 1;
    }
    if (auto refused = decoders.apply_settings(text)) {
      std::fprintf(stderr, "parse_dump: %s: %s\n", file, refused->c_str());
      return 1;
    }
  }

  auto reader = orvane::PcapReader::open(path);
  if (!reader) {
    std::fprintf(stderr, "parse_dump: %s\n", orvane::report(reader.error()).c_str());
    return 1;
  }
  reader->builder().set_source_index(source);
  static char out[1 << 16];
  std::setvbuf(stdout, out, _IOFBF, sizeof out);
  while (auto item = reader->next()) {
    if (!item->ok()) {
      std::printf("error pcap %s\n", orvane::report(item->error()).c_str());
      continue;
    }
    decoders.decode(item->value());
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
