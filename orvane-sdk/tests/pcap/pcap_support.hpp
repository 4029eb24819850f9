// Builders of frames and capture files for the pcap tests, and small helpers
// to run tools and read their output.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace orvane::pcap_test {

using Bytes = std::vector<std::uint8_t>;

// Writes the low byte first, whatever the host's byte order: 0xA1B2 becomes B2 A1. The cast keeps
// just the bottom eight bits.
inline void put_le16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put_le32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_be16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
// Counts the shift down from 24 to 0, so the highest byte goes out first: 0xC0A8010A becomes C0 A8
// 01 0A.
inline void put_be32(Bytes& b, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// Byte i is seed + 7i + i/256, modulo 256. As 7 is odd, the 256 bytes of a block all differ, and
// the last term shifts each following block by one, so data misplaced by 256 bytes does not
// compare equal. pattern(3) is 0, 7, 14, and byte 256 of pattern(257) is 1.
inline Bytes pattern(std::size_t n, std::uint8_t seed = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

// The first octet lands in the top byte, so ip(192, 168, 1, 10) is 0xC0A8010A and `put_be32`
// writes it in network order.
inline constexpr std::uint32_t ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return std::uint32_t{a} << 24 | std::uint32_t{b} << 16 | std::uint32_t{c} << 8 | d;
}

/// An Ethernet II frame with optional VLAN tags (tag protocol identifiers).
inline Bytes ethernet(std::uint16_t ether_type, const Bytes& payload, std::initializer_list<std::uint16_t> tags = {}) {
  // Destination address, then source address. With the type field, an untagged header is 14 bytes,
  // which the tests rely on when they compute offsets.
  Bytes f = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2};
  // Each tag adds four bytes ahead of the final type, so the first tag listed is the outermost.
  for (std::uint16_t tpid : tags) {
    put_be16(f, tpid);
    put_be16(f, 0x0064);  // VLAN 100
  }
  put_be16(f, ether_type);
  append(f, payload);
  return f;
}

struct Ipv4 {
  std::uint32_t source = ip(192, 168, 1, 10);
  std::uint32_t destination = ip(192, 168, 1, 2);
  std::uint16_t identification = 1;
  std::uint16_t fragment_offset = 0;  // units of 8 bytes
  bool more_fragments = false;
  std::uint8_t protocol = 17;
  std::size_t options = 0;                   // bytes of options, a multiple of 4
  // When set, it is written as given, so a header can claim a length that differs from the bytes
  // that follow.
  std::optional<std::uint16_t> total_length;  // default: header + payload

  Bytes build(const Bytes& payload) const {
    Bytes h;
    // The first header byte holds the length in 32-bit words in its low four bits, so `options`
    // may be at most 40. With 4 bytes of options the length is 24 and the byte is 0x46.
    const auto header_length = static_cast<std::uint8_t>(20 + options);
    h.push_back(static_cast<std::uint8_t>(0x40 | (header_length / 4)));
    h.push_back(0);
    put_be16(h, total_length.value_or(static_cast<std::uint16_t>(header_length + payload.size())));
    put_be16(h, identification);
    // The flag sits just above the 13-bit offset, so `fragment_offset` must stay below 0x2000 or
    // it would spill into the flags.
    put_be16(h, static_cast<std::uint16_t>((more_fragments ? 0x2000 : 0) | fragment_offset));
    h.push_back(64);
    h.push_back(protocol);
    put_be16(h, 0);
    put_be32(h, source);
    put_be32(h, destination);
    // The fixed part is already 20 bytes, so without options this changes nothing.
    h.resize(header_length, 1);  // NOP options
    append(h, payload);
    return h;
  }
};

// Ports 40000 and 8808, a length that counts the 8-byte header, and a zero checksum, which in UDP
// over IPv4 means none was computed.
inline Bytes udp(const Bytes& payload, std::optional<std::uint16_t> length = std::nullopt) {
  Bytes u;
  put_be16(u, 40000);
  put_be16(u, 8808);
  put_be16(u, length.value_or(static_cast<std::uint16_t>(8 + payload.size())));
  put_be16(u, 0);
  append(u, payload);
  return u;
}

/// An Ethernet/IPv4/UDP frame carrying `payload`.
inline Bytes udp_frame(const Bytes& payload, Ipv4 ipv4 = {}) { return ethernet(0x0800, ipv4.build(udp(payload))); }

/// Fragments of one IPv4 datagram carrying a UDP datagram with `payload`,
/// cut into chunks of `chunk` bytes (a multiple of 8).
inline std::vector<Bytes> fragments(const Bytes& payload, std::size_t chunk, Ipv4 ipv4 = {}) {
  // The UDP header is cut along with the payload. For 2000 bytes of payload and a chunk of 1000,
  // the 2008 bytes become parts of 1000, 1000 and 8 at offsets 0, 125 and 250 units.
  const Bytes datagram = udp(payload);
  std::vector<Bytes> frames;
  // `chunk` must not be zero, or `at` would never advance.
  for (std::size_t at = 0; at < datagram.size(); at += chunk) {
    const std::size_t n = std::min(chunk, datagram.size() - at);
    // The copy keeps the addresses and identification equal in every part, which is what ties them
    // to one datagram. The offset and flag set in `ipv4` are overwritten.
    Ipv4 part = ipv4;
    part.fragment_offset = static_cast<std::uint16_t>(at / 8);
    part.more_fragments = at + n < datagram.size();
    frames.push_back(ethernet(0x0800, part.build(Bytes(datagram.begin() + at, datagram.begin() + at + n))));
  }
  return frames;
}

// The stored lengths can be set apart from the data, so a test can write a header that contradicts
// itself or the bytes after it.
struct Record {
  Record(std::uint32_t sec, std::uint32_t usec, Bytes bytes, std::optional<std::uint32_t> incl = std::nullopt,
         std::optional<std::uint32_t> orig = std::nullopt)
      : ts_sec(sec), ts_usec(usec), data(std::move(bytes)), incl_len(incl), orig_len(orig) {}
  std::uint32_t ts_sec;
  std::uint32_t ts_usec;
  Bytes data;
  std::optional<std::uint32_t> incl_len;  // default: data size
  std::optional<std::uint32_t> orig_len;  // default: incl_len
};

/// A classic little-endian microsecond capture.
inline Bytes capture(const std::vector<Record>& records, std::uint32_t snap_len = 262144,
                     std::uint32_t magic = 0xA1B2C3D4) {
  Bytes f;
  // The file header is 24 bytes: magic, version 2.4, two zero fields, snap length and link type 1
  // for Ethernet. The first record therefore starts at offset 24.
  put_le32(f, magic);
  put_le16(f, 2);
  put_le16(f, 4);
  put_le32(f, 0);
  put_le32(f, 0);
  put_le32(f, snap_len);
  put_le32(f, 1);
  for (const Record& r : records) {
    // The data is appended whole whatever length is stated, so an `incl_len` that differs from its
    // size moves where a reader looks for the next header.
    const std::uint32_t incl = r.incl_len.value_or(static_cast<std::uint32_t>(r.data.size()));
    put_le32(f, r.ts_sec);
    put_le32(f, r.ts_usec);
    put_le32(f, incl);
    put_le32(f, r.orig_len.value_or(incl));
    append(f, r.data);
  }
  return f;
}

/// A temporary directory removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-pcap-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable string, and `path_` is
    // taken only afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload reports failure without throwing, as a destructor must not throw.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the same directory a second time, while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, const Bytes& bytes) const {
    const auto p = path_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the caller gets the path.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
    return p;
  }

 private:
  std::filesystem::path path_;
};

/// Runs a shell command; its standard output and exit status.
struct CommandResult {
  // Stays -1 when the command could not be started, and is -1 too when it did not exit normally,
  // for instance when a signal ended it.
  int status = -1;
  std::string out;
};
// Reads the pipe to its end before `pclose`, so a command with much output does not block on a
// full pipe. Standard error is not captured.
inline CommandResult run_command(const std::string& command) {
  CommandResult r;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return r;
  char chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) r.out.append(chunk, n);
  const int status = ::pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

inline bool executable(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

// Nothing is special to the shell inside single quotes except the quote itself, so each one closes
// the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
inline std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

// A file that cannot be opened gives an empty result, the same as an empty file.
inline Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace orvane::pcap_test
