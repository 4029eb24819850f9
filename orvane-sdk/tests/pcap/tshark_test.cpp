// Differential test: pcap_dump (our reader and builder) against tshark with
// IPv4 reassembly on, over real captures that Debian packages ship and over
// the generated fixtures. From tshark's fields for each frame the test derives
// the packet our documented behaviour gives, and compares timestamp, handle,
// payload length and, where tshark shows the UDP payload, its FNV-1a hash.
//
// Where our documented behaviour differs from tshark, the test says so:
// - only Ethernet II with VLAN tags carrying IPv4 is decoded; every other frame
//   (ARP, IPv6, PPPoE, another link type, a runt) passes on whole without an
//   address, where tshark decodes what it can;
// - a frame cut short by the snap length no longer decodes and passes on whole,
//   where tshark shows the part of the UDP payload it has;
// - the transport is not examined: a TCP or ICMP packet passes on as its IPv4
//   payload, where tshark decodes it further;
// - a reassembled datagram carries the capture time of its first fragment,
//   tshark shows it in the frame that completed it;
// - pcapng, big-endian and nanosecond captures are refused, tshark reads them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <future>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "orvane/source/pcap/format.hpp"
#include "pcap_support.hpp"

namespace orvane {
namespace {

using namespace pcap_test;

// The index ends up in the handle's bits from 40 upwards: the last test shows index 3 giving
// 000003ff as the upper half. 0x800000 is 2^23, so here it sets bit 63, and a handle treated as a
// signed number anywhere on the way would show up as a mismatch.
constexpr std::uint64_t SOURCE_INDEX = 0x800000;  // handles at and above 2^63
const char* const DUMP = ORVANE_PCAP_DUMP;

// Keeps empty pieces and returns at least one element: "a,,b" gives three pieces and "" gives one
// empty piece. Callers rely on this when they take element [0] without a check, and run_tshark
// relies on it to count columns.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> out;
  std::string current;
  for (char c : text) {
    if (c == separator) {
      out.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  out.push_back(current);
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out = split(text, '\n');
  // The newline after the last line makes split return one empty piece too many. Only that one is
  // dropped, so "a\nb\n" gives two lines, empty output gives none, and blank lines in the middle
  // stay.
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// Takes two hex digits per byte with nothing between them. Empty input returns the starting value
// unchanged, which is the hash of an empty payload; text that does not start as a hex number makes
// stoul throw.
std::uint64_t fnv1a64_hex(const std::string& hex) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    // The XOR comes before the multiplication. The other order is FNV-1, which gives different
    // hashes.
    h ^= static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16));
    h *= 0x100000001b3ull;
  }
  return h;
}

std::uint32_t parse_ipv4(const std::string& text) {
  std::uint32_t v = 0;
  for (const std::string& part : split(text, '.')) v = v << 8 | static_cast<std::uint32_t>(std::stoul(part));
  return v;
}

// Reads the first of the comma-joined values tshark prints for a field that occurs more than once,
// which for nested headers is the outer one. An empty field gives the fallback, so callers can
// tell "absent" from zero. Base 0 accepts both decimal and 0x notation, and flags may be printed
// as words or as numbers. Other text throws, and run_tshark then leaves the frame out.
long number_or(const std::string& field, long fallback) {
  const std::string first = split(field, ',')[0];
  if (first.empty()) return fallback;
  if (first == "True") return 1;
  if (first == "False") return 0;
  return std::stol(first, nullptr, 0);
}

// "1700000000.500003000" -> microseconds.
std::int64_t epoch_micros(const std::string& text) {
  const auto dot = text.find('.');
  const std::int64_t sec = std::stoll(text.substr(0, dot));
  std::string frac = dot == std::string::npos ? "" : text.substr(dot + 1);
  // Pads or cuts the fraction to exactly six digits, without rounding: "5" becomes 500000 and
  // "500003000" becomes 500003. Without the padding, ".5" would count as 5 microseconds.
  frac.resize(6, '0');
  return sec * 1'000'000 + std::stoll(frac);
}

// The lengths start at -1 so that a field tshark did not print differs from a real zero; the range
// checks in expect_from then reject it without a separate test.
struct TsharkFrame {
  long number = 0;
  std::int64_t timestamp = 0;
  std::size_t cap_len = 0;
  std::vector<std::string> protocols;
  std::string source;
  long ip_len = -1;
  long header_len = -1;
  bool more_fragments = false;
  long fragment_offset = 0;
  // Numbers of the frames whose fragments make up the datagram, on the same count as number above.
  // It is empty for a fragment that does not complete a datagram.
  std::vector<long> fragments;
  long udp_length = -1;
  std::string udp_payload;
};

// The order is a contract with parse_frame, which reads the columns by position, 0 to 11. A field
// added or moved here needs the same change there; run_tshark takes the expected column count from
// this array.
const char* const FIELDS[] = {"frame.number", "frame.time_epoch", "frame.cap_len", "frame.protocols", "ip.src",
                              "ip.len",       "ip.hdr_len",       "ip.flags.mf",   "ip.frag_offset",  "ip.fragment",
                              "udp.length",   "udp.payload"};

TsharkFrame parse_frame(const std::vector<std::string>& fields);

struct TsharkRun {
  int status = 0;
  std::vector<TsharkFrame> frames;
};

TsharkRun run_tshark(const std::string& path) {
  // Name resolution is off, so addresses stay numeric. All occurrences are requested because
  // ip.fragment is a list; for the other fields parse_frame keeps the first one.
  std::string command = "tshark -n -r " + quote(path) +
                        " -o ip.defragment:TRUE -T fields -E separator=/t -E occurrence=a -E aggregator=,";
  for (const char* f : FIELDS) command += std::string(" -e ") + f;
  // Warnings are discarded so that they cannot mix with the field lines. Frames printed before
  // tshark gives up on a damaged capture are still used.
  const CommandResult r = run_command(command + " 2>/dev/null");
  TsharkRun run;
  run.status = r.status;
  for (const std::string& line : lines_of(r.out)) {
    const auto f = split(line, '\t');
    // Absent fields still count as empty columns, so an ARP frame without IP or UDP values has the
    // full number. A line with another count cannot be matched to the fields by position.
    if (f.size() != std::size(FIELDS)) continue;
    // A frame whose fields do not parse is left out (only refused formats have any).
    try {
      run.frames.push_back(parse_frame(f));
    } catch (const std::exception&) {
      continue;
    }
  }
  return run;
}

TsharkFrame parse_frame(const std::vector<std::string>& f) {
    TsharkFrame frame;
    frame.number = number_or(f[0], 0);
    frame.timestamp = epoch_micros(f[1]);
    frame.cap_len = static_cast<std::size_t>(number_or(f[2], 0));
    frame.protocols = split(f[3], ':');
    // An ICMP error quotes the header of the packet that caused it, so tshark may list two
    // sources, outer first. Taking the first here, as number_or does for the lengths, keeps all
    // values on the outer header.
    frame.source = split(f[4], ',')[0];
    frame.ip_len = number_or(f[5], -1);
    frame.header_len = number_or(f[6], -1);
    frame.more_fragments = number_or(f[7], 0) != 0;
    frame.fragment_offset = number_or(f[8], 0);
    // Splitting an empty column would give one empty piece, on which stol throws, and each
    // unfragmented frame would be lost.
    if (!f[9].empty())
      for (const std::string& n : split(f[9], ',')) frame.fragments.push_back(std::stol(n));
    frame.udp_length = number_or(f[10], -1);
    frame.udp_payload = split(f[11], ',')[0];
    return frame;
}

// One packet as pcap_dump prints it, or as the test expects it.
struct Line {
  std::int64_t timestamp = 0;
  std::uint64_t source_id = 0;
  // Captured length for a frame passed on whole, IPv4 payload length for another transport, and
  // UDP payload length without the header for a UDP datagram.
  std::size_t length = 0;
  std::optional<std::uint64_t> hash;  // expected only where tshark shows the UDP payload
  std::string why;                    // the frame it comes from and what it is
};

// These are counted for the printed note and do not fail a test.
enum class Difference { NotIpv4, CutShort, OtherTransport, FirstFragmentTime };

struct Expectation {
  std::vector<Line> lines;
  std::map<Difference, int> differences;
};

// Walks the frames in capture order and adds one line for each, except for fragments that complete
// nothing. A reassembled datagram takes the place of its completing frame but the time of its
// earliest one. The order matters, since compare pairs expected and printed lines by index.
Expectation expect_from(const std::vector<TsharkFrame>& frames) {
  Expectation e;
  std::map<long, std::int64_t> time_of;
  for (const auto& f : frames) time_of[f.number] = f.timestamp;
  // The handle of a packet without an address: its low 32 bits are zero, so an IPv4 source can
  // simply be ORed in below.
  const std::uint64_t base = pcap::replay_source_id(SOURCE_INDEX, 0);
  for (const TsharkFrame& f : frames) {
    const auto& p = f.protocols;
    std::size_t i = 0;
    std::size_t tags = 0;
    // The protocol list reads like "eth:ethertype:vlan:ethertype:ip:udp". Here i moves from 2 to 4
    // past one tag, tags becomes 1, and p[4] is "ip". A frame with a length field instead of an
    // EtherType has no "ethertype" in second place and so is not decoded.
    bool ethernet = p.size() >= 2 && p[0] == "eth" && p[1] == "ethertype";
    if (ethernet) {
      i = 2;
      while (i + 1 < p.size() && (p[i] == "vlan" || p[i] == "ieee8021ad") && p[i + 1] == "ethertype") {
        i += 2;
        ++tags;
      }
    }
    const std::string frame_name = "frame " + std::to_string(f.number);
    // 20 bytes is the smallest IPv4 header. Requiring the header to fit in the total length also
    // keeps ip_payload below from going negative, and absent lengths fail here because they are
    // -1.
    bool ipv4 = ethernet && i < p.size() && p[i] == "ip" && f.ip_len >= 0 && f.header_len >= 20 &&
                f.header_len <= f.ip_len;
    // The captured bytes must cover the Ethernet header, 4 bytes per tag and the whole IPv4
    // packet: with one tag and a total length of 60 that is 14 + 4 + 60 = 78. More bytes are fine,
    // as short packets are padded. This test comes first so that a cut frame is counted once, as
    // CutShort and not as NotIpv4.
    if (ipv4 && f.cap_len < 14 + 4 * tags + static_cast<std::size_t>(f.ip_len)) {
      ipv4 = false;
      ++e.differences[Difference::CutShort];
    } else if (!ipv4) {
      ++e.differences[Difference::NotIpv4];
    }
    if (!ipv4) {
      e.lines.push_back({f.timestamp, base, f.cap_len, std::nullopt, frame_name + ": whole frame"});
      continue;
    }
    const std::uint64_t id = base | parse_ipv4(f.source);
    const std::string next = i + 1 < p.size() ? p[i + 1] : "";
    const long ip_payload = f.ip_len - f.header_len;
    // Both conditions are needed: the first fragment has offset 0 but more to follow, and the last
    // has nothing to follow but an offset above 0. A datagram that never completes gives no line
    // at all.
    if (f.more_fragments || f.fragment_offset != 0) {
      if (f.fragments.empty()) continue;  // kept for reassembly
      // The lowest frame number is the fragment captured first, whatever its offset. For fragments
      // in frames 7, 5 and 6 the expected time is that of frame 5.
      const long first = *std::min_element(f.fragments.begin(), f.fragments.end());
      ++e.differences[Difference::FirstFragmentTime];
      if (next == "udp") {
        e.lines.push_back({time_of[first], id, f.udp_payload.size() / 2, fnv1a64_hex(f.udp_payload),
                           frame_name + ": reassembled UDP datagram"});
      } else {
        ADD_FAILURE() << frame_name << ": reassembled non-UDP datagrams are not part of the inputs";
      }
      continue;
    }
    // The UDP length includes its own 8-byte header and must fit in the IPv4 payload. With a total
    // length of 48 and a 20-byte header, 8 to 28 are accepted. The payload is in hex, hence half
    // its size in bytes.
    if (next == "udp" && f.udp_length >= 8 && f.udp_length <= ip_payload) {
      e.lines.push_back({f.timestamp, id, f.udp_payload.size() / 2, fnv1a64_hex(f.udp_payload),
                         frame_name + ": UDP datagram"});
    } else if (next == "udp") {
      // Counted with the frames that are not IPv4 because the outcome is the same: the whole
      // frame, with a handle that has no address.
      ++e.differences[Difference::NotIpv4];
      e.lines.push_back({f.timestamp, base, f.cap_len, std::nullopt, frame_name + ": UDP length out of range"});
    } else {
      ++e.differences[Difference::OtherTransport];
      // The length is what follows the IPv4 header, so an 84-byte ICMP packet with a 20-byte
      // header gives 64. There is no hash, since the requested fields do not contain these bytes.
      e.lines.push_back({f.timestamp, id, static_cast<std::size_t>(ip_payload), std::nullopt,
                         frame_name + ": " + next + " passes on as its IPv4 payload"});
    }
  }
  return e;
}

struct Dump {
  int status = -1;
  std::vector<Line> lines;
  std::vector<std::string> errors;
  std::string out;
};

// Passes the same index that expect_from builds its handles from. Both output streams are joined,
// so error messages land in out, where compare_refused checks them word for word.
Dump run_dump(const std::string& path) {
  char source[32];
  std::snprintf(source, sizeof source, "0x%" PRIx64, SOURCE_INDEX);
  const CommandResult r = run_command(quote(DUMP) + " --source " + source + " " + quote(path) + " 2>&1");
  Dump d;
  d.status = r.status;
  d.out = r.out;
  for (const std::string& line : lines_of(r.out)) {
    // Error lines must be taken out before parsing: reading a number from "error" fails, the id
    // stays empty, and stoull would throw.
    if (line.rfind("error ", 0) == 0 || line.rfind("pcap_dump: ", 0) == 0) {
      d.errors.push_back(line);
      continue;
    }
    std::istringstream words(line);
    Line l;
    std::string id, hash;
    // A packet line holds the timestamp in microseconds, the handle in hex, the length in decimal
    // and the hash in hex.
    words >> l.timestamp >> id >> l.length >> hash;
    l.source_id = std::stoull(id, nullptr, 16);
    l.hash = std::stoull(hash, nullptr, 16);
    d.lines.push_back(l);
  }
  return d;
}

std::string describe(const std::map<Difference, int>& d) {
  std::string out;
  auto add = [&](Difference k, const char* text) {
    auto it = d.find(k);
    if (it == d.end() || it->second == 0) return;
    if (!out.empty()) out += "; ";
    out += std::to_string(it->second) + " " + text;
  };
  add(Difference::NotIpv4, "frames not IPv4 over Ethernet II/VLAN pass on whole (tshark decodes them further)");
  add(Difference::CutShort, "frames cut short by the snap length pass on whole (tshark shows a partial payload)");
  add(Difference::OtherTransport, "non-UDP IPv4 packets pass on as their IPv4 payload (tshark decodes the transport)");
  add(Difference::FirstFragmentTime,
      "reassembled datagrams carry their first fragment's time (tshark shows the completing frame's)");
  return out.empty() ? "none" : out;
}

// Both tools' output for one capture; tshark starts slowly, so captures run in parallel.
struct Runs {
  TsharkRun tshark;
  Dump dump;
};

std::vector<Runs> run_all(const std::vector<std::string>& paths) {
  std::vector<Runs> out(paths.size());
  // hardware_concurrency may return 0 when the count is unknown; a width of 0 would never advance
  // the loop below.
  const std::size_t width = std::max(2u, std::thread::hardware_concurrency());
  for (std::size_t begin = 0; begin < paths.size(); begin += width) {
    std::vector<std::future<Runs>> batch;
    for (std::size_t k = begin; k < std::min(paths.size(), begin + width); ++k)
      batch.push_back(std::async(std::launch::async, [&paths, k] { return Runs{run_tshark(paths[k]), run_dump(paths[k])}; }));
    // Each batch is finished before the next starts, so at most width captures run at once: 10
    // captures at width 4 run as 4, 4 and 2. Results go to the index of their path, as callers
    // pair the two by position. get also passes on an exception from the task.
    for (std::size_t k = 0; k < batch.size(); ++k) out[begin + k] = batch[k].get();
  }
  return out;
}

// Compares one capture.
void compare(const std::string& path, const Runs& runs) {
  // Names the capture in each failure message. A failed ASSERT leaves only this function, so the
  // caller goes on to the next capture.
  SCOPED_TRACE(path);
  const TsharkRun& tshark = runs.tshark;
  // Without this, a tshark run that failed and printed nothing would agree with a dump that
  // printed nothing.
  ASSERT_FALSE(tshark.frames.empty()) << "tshark reads no frame";
  const Expectation want = expect_from(tshark.frames);
  const Dump& got = runs.dump;
  ASSERT_EQ(got.status, 0) << got.out;
  // The message is evaluated only when the check fails, so front is not called on an empty vector.
  EXPECT_TRUE(got.errors.empty()) << got.errors.front();
  // This has to end the comparison, because the loop reads got.lines at each index of want.lines.
  ASSERT_EQ(got.lines.size(), want.lines.size()) << got.out;
  for (std::size_t k = 0; k < want.lines.size(); ++k) {
    const Line& w = want.lines[k];
    const Line& g = got.lines[k];
    EXPECT_EQ(g.timestamp, w.timestamp) << w.why;
    EXPECT_EQ(g.source_id, w.source_id) << w.why;
    EXPECT_EQ(g.length, w.length) << w.why;
    if (w.hash) {
      EXPECT_EQ(g.hash, w.hash) << w.why << ": payload differs";
    }
  }
  const std::string name = std::filesystem::path(path).filename().string();
  std::cout << "[   NOTE   ] " << name << ": " << want.lines.size() << " packet(s) from " << tshark.frames.size()
            << " frame(s) agree with tshark; by design: " << describe(want.differences) << "\n";
}

// A capture we refuse; tshark may read it (pcapng, big-endian, nanosecond) or not.
void compare_refused(const std::string& path, const Runs& runs) {
  SCOPED_TRACE(path);
  const Dump& got = runs.dump;
  EXPECT_EQ(got.status, 1);
  // Comparing the complete output also proves that no packet was printed before the refusal.
  EXPECT_EQ(got.out, "pcap_dump: endianness is not supported\n");
  const TsharkRun& tshark = runs.tshark;
  const std::filesystem::path p(path);
  // The parent directory is included because the le and be directories of gopacket may hold files
  // of the same name.
  const std::string name = (p.parent_path().filename() / p.filename()).string();
  if (!tshark.frames.empty()) {
    std::cout << "[   NOTE   ] " << name << ": refused by design (only little-endian microsecond classic pcap); "
              << "tshark reads " << tshark.frames.size() << " frame(s) from it\n";
  } else {
    std::cout << "[   NOTE   ] " << name << ": refused; tshark reads no frame from it either\n";
  }
}

// Skips its tests unless both pcap_dump and tshark can be run, so a machine without them reports
// skips and not failures.
class Tshark : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!executable(DUMP)) GTEST_SKIP() << "pcap_dump is not built";
    if (run_command("command -v tshark >/dev/null 2>&1").status != 0)
      GTEST_SKIP() << "tshark is not installed (Debian package tshark)";
  }

  // Files that exist; the missing ones are named.
  static std::vector<std::string> present(const std::vector<std::string>& paths, const char* package) {
    // Keeps the order of the given paths. The result may be empty, and the caller then decides
    // whether to skip; a partly installed set is still compared.
    std::vector<std::string> out;
    for (const std::string& p : paths) {
      if (std::filesystem::exists(p))
        out.push_back(p);
      else
        std::cout << "[ SKIPPED  ] " << p << " is missing (Debian package " << package << ")\n";
    }
    return out;
  }
};

const std::string DPKT = "/usr/share/doc/python3-dpkt/examples/data/";
const std::string PCAPFIX = "/usr/share/doc/pcapfix/examples/";
const std::string GOPACKET = "/usr/share/gocode/src/github.com/google/gopacket/";

TEST_F(Tshark, DpktCaptures) {
  const auto files = present({DPKT + "dns_icmp.pcap", DPKT + "http.pcap", DPKT + "nb6-http.pcap",
                              DPKT + "truncated_dns.pcap", DPKT + "truncated_dns_2.pcap"},
                             "python3-dpkt");
  if (files.empty()) GTEST_SKIP() << "no capture of python3-dpkt is installed";
  const auto runs = run_all(files);
  for (std::size_t k = 0; k < files.size(); ++k) compare(files[k], runs[k]);
}

TEST_F(Tshark, PcapfixCaptures) {
  // test_damaged.pcap: a damaged second record header claims more bytes than the
  // file holds; both tshark and we stop there after the first frame.
  const auto files = present({PCAPFIX + "test.pcap", PCAPFIX + "test_2018.pcap", PCAPFIX + "test_damaged.pcap"},
                             "pcapfix");
  // Kept apart from the other captures because this one must be refused, so it goes to
  // compare_refused.
  const auto headerless = present({PCAPFIX + "test_without_pcap_header.pcap"}, "pcapfix");
  if (files.empty() && headerless.empty()) GTEST_SKIP() << "no capture of pcapfix is installed";
  const auto runs = run_all(files);
  for (std::size_t k = 0; k < files.size(); ++k) compare(files[k], runs[k]);
  const auto refused = run_all(headerless);
  for (std::size_t k = 0; k < headerless.size(); ++k) compare_refused(headerless[k], refused[k]);
}

TEST_F(Tshark, GopacketCaptures) {
  // test_loopback.pcap has link type NULL: the link type is ignored and every
  // frame is decoded as Ethernet II, so its frames pass on whole.
  const auto files = present({GOPACKET + "pcap/test_dns.pcap", GOPACKET + "pcap/test_ethernet.pcap",
                              GOPACKET + "pcap/test_loopback.pcap"},
                             "golang-github-google-gopacket-dev");
  std::vector<std::string> pcapng;
  for (const char* dir : {"pcapgo/tests/le", "pcapgo/tests/be"}) {
    // With an error code, a missing directory gives an empty range where the other constructor
    // would throw.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(GOPACKET + dir, ec))
      if (entry.path().extension() == ".pcapng") pcapng.push_back(entry.path().string());
  }
  // Directory order is unspecified; sorting keeps the order of the output the same between runs.
  std::sort(pcapng.begin(), pcapng.end());
  if (files.empty() && pcapng.empty()) GTEST_SKIP() << "no capture of golang-github-google-gopacket-dev is installed";
  const auto runs = run_all(files);
  for (std::size_t k = 0; k < files.size(); ++k) compare(files[k], runs[k]);
  const auto refused = run_all(pcapng);
  for (std::size_t k = 0; k < pcapng.size(); ++k) compare_refused(pcapng[k], refused[k]);
}

TEST_F(Tshark, GeneratedFixtures) {
  // Checked separately so that missing scapy skips the test, while a generator that runs and fails
  // is a failure below.
  if (run_command("/usr/bin/python3 -c 'import scapy.all' 2>/dev/null").status != 0)
    GTEST_SKIP() << "scapy is not installed for /usr/bin/python3 (Debian package python3-scapy)";
  TempDir dir;
  const auto r = run_command("/usr/bin/python3 " + quote(ORVANE_PCAP_FIXTURES) + " " + quote(dir.path().string()) +
                             " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    if (entry.path().extension() == ".pcap") names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  // Guards against a generator that succeeds but writes too little, which would let the loop below
  // pass with few or no captures.
  ASSERT_GE(names.size(), 9u);
  std::vector<std::string> paths;
  for (const std::string& name : names) paths.push_back((dir.path() / name).string());
  const auto runs = run_all(paths);
  for (std::size_t k = 0; k < names.size(); ++k) {
    // names and paths share their index. These two captures are told apart by file name, so
    // renaming them in the generator needs a change here.
    if (names[k] == "big_endian.pcap" || names[k] == "nanosecond.pcap")
      compare_refused(paths[k], runs[k]);
    else
      compare(paths[k], runs[k]);
  }
}

// Stands outside the fixture because it does not need tshark; its expected lines are written out
// by hand.
TEST(PcapDump, PrintsOneLinePerPacketAndTakesAnyHandle) {
  if (!executable(DUMP)) GTEST_SKIP() << "pcap_dump is not built";
  TempDir dir;
  const Bytes payload = {1, 2, 3};
  // Three records: a UDP frame at 7 s and 5 us, one that claims 100 captured bytes of an original
  // 60, and 5 bytes that are too short for an Ethernet header. The bad one in the middle shows
  // that reading goes on after an invalid record.
  const auto path = dir.write("a.pcap", capture({{7, 5, udp_frame(payload)}, {7, 6, pattern(100), 100, 60}, {8, 0, pattern(5)}}));
  // FNV-1a 64 of 01 02 03.
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::uint8_t b : payload) {
    h ^= b;
    h *= 0x100000001b3ull;
  }
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016" PRIx64, h);
  // Only the top 24 bits of the 64-bit index space in the handle come from the index, so this
  // largest value gives the same upper half, ffffffff, as 0xFFFFFF would. The exit status stays 0
  // despite the invalid record.
  const CommandResult r = run_command(quote(DUMP) + " --source 0xFFFFFFFFFFFFFFFF " + quote(path.string()));
  EXPECT_EQ(r.status, 0);
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0], "7000005 ffffffffc0a8010a 3 " + std::string(hash));
  EXPECT_EQ(lines[1], "error invalid field value: incl_len > orig_len");
  // The 26 characters cover timestamp, handle and length. The low half of the handle is zero
  // because the short frame has no address; its hash is not checked.
  EXPECT_EQ(lines[2].substr(0, 26), "8000000 ffffffff00000000 5");

  const CommandResult small = run_command(quote(DUMP) + " --source 3 --buffer 7 " + quote(path.string()));
  EXPECT_EQ(lines_of(small.out).size(), 3u);
  EXPECT_EQ(lines_of(small.out)[0].substr(0, 25), "7000005 000003ffc0a8010a ");

  const CommandResult missing = run_command(quote(DUMP) + " " + quote((dir.path() / "none.pcap").string()) + " 2>&1");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out.rfind("pcap_dump: could not open data file ", 0), 0u) << missing.out;
  // A bad command line exits with 2, unlike the 1 for a file that cannot be opened or is refused.
  // The cases are no path, an option without its value, a negative index, an invalid hex digit, a
  // zero buffer and two paths.
  for (const char* args : {"", "--source", "--source -1 a.pcap", "--source 0x1g a.pcap", "--buffer 0 a.pcap", "a b"}) {
    EXPECT_EQ(run_command(quote(DUMP) + " " + args + " 2>/dev/null").status, 2) << args;
  }
}

}  // namespace
}  // namespace orvane
