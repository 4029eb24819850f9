// The AVX2 and AVX-512 forms of the per-point loops against their portable
// forms, over random records, packets cut at every length near the end, every
// 16-bit coordinate, the fuzz seeds, and points that end the readable memory.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "packet/kernels.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace orvane::packet::kernel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes one draw per byte, so the generator's later values depend on `n`. The tests seed it with
// constants, which makes a failure repeatable.
Bytes random_bytes(std::mt19937& rng, std::size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Every form this processor runs beside the portable one.
std::vector<Isa> wide_forms() {
  // Relies on the order of the `Isa` values: a processor whose best form is AVX-512 also runs the
  // AVX2 form. The list is empty when only the portable form runs.
  std::vector<Isa> forms;
  for (Isa isa : {Isa::Avx2, Isa::Avx512}) {
    if (isa <= best_isa()) forms.push_back(isa);
  }
  return forms;
}

template <class P>
bool same_bytes(const std::vector<P>& a, const std::vector<P>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(P)) == 0);
}

// Both forms over the same bytes, each into an array filled with a different
// pattern first, so that a byte either form leaves unwritten shows.
void expect_same_v7(const std::uint8_t* records, const std::uint8_t* end, std::int32_t raw_x, std::uint16_t base,
                    zenth::IntensityMode mode) {
  // `AmbientX3` writes three points for each of the 520 records, the other modes one.
  const std::size_t n = mode == zenth::IntensityMode::AmbientX3 ? 1560 : 520;
  std::vector<RawPoint> portable(n), wide(n);
  std::memset(static_cast<void*>(portable.data()), 0xA5, n * sizeof(RawPoint));
  std::memset(static_cast<void*>(wide.data()), 0x5A, n * sizeof(RawPoint));
  zenth_v7_points(Isa::Portable, records, end, portable.data(), raw_x, base, mode);
  for (Isa isa : wide_forms()) {
    zenth_v7_points(isa, records, end, wide.data(), raw_x, base, mode);
    ASSERT_TRUE(same_bytes(portable, wide)) << "form " << int(isa) << ", mode " << int(mode) << ", "
                                            << (end - records) << " bytes";
  }
}

void expect_same_stdv(const std::uint8_t* src, const std::uint8_t* end, std::size_t n) {
  std::vector<Point> portable(n), wide(n);
  // With no points the vectors may hand out null pointers, so nothing is filled, but the loops
  // still run to show that they accept a count of zero.
  if (n > 0) {
    std::memset(static_cast<void*>(portable.data()), 0xA5, n * sizeof(Point));
    std::memset(static_cast<void*>(wide.data()), 0x5A, n * sizeof(Point));
  }
  stdv_points(Isa::Portable, src, end, n, portable.data());
  for (Isa isa : wide_forms()) {
    stdv_points(isa, src, end, n, wide.data());
    ASSERT_TRUE(same_bytes(portable, wide)) << "form " << int(isa) << ", " << n << " points, " << (end - src)
                                            << " bytes";
  }
}

// Checks the two stages of the version 4 path in turn: first the 520 transmitter numbers, then the
// points that use them. `body` starts 48 bytes before the records, and the first stage needs that
// start. A null `map` is passed on as a null pointer with size 0.
void expect_same_v4(const std::uint8_t* body, const std::uint8_t* end, const std::vector<std::uint16_t>* map,
                    std::size_t map_offset, const ZenthV4Setup& setup) {
  std::uint8_t tx_portable[520], tx_wide[520];
  const std::uint16_t* m = map ? map->data() : nullptr;
  const std::size_t size = map ? map->size() : 0;
  zenth_v4_transmitters(Isa::Portable, body, m, size, map_offset, tx_portable);
  for (Isa isa : wide_forms()) {
    zenth_v4_transmitters(isa, body, m, size, map_offset, tx_wide);
    ASSERT_EQ(std::memcmp(tx_portable, tx_wide, sizeof tx_wide), 0) << size << " map entries from " << map_offset;
  }

  std::vector<RawPoint> portable(520), wide(520);
  std::memset(static_cast<void*>(portable.data()), 0xA5, 520 * sizeof(RawPoint));
  std::memset(static_cast<void*>(wide.data()), 0x5A, 520 * sizeof(RawPoint));
  zenth_v4_points(Isa::Portable, body + 48, end, portable.data(), tx_portable, setup);
  for (Isa isa : wide_forms()) {
    // Takes the portable transmitter numbers, not the wide ones, so a difference found here comes
    // from the point loop alone.
    zenth_v4_points(isa, body + 48, end, wide.data(), tx_portable, setup);
    ASSERT_TRUE(same_bytes(portable, wide)) << "form " << int(isa) << ", threshold " << setup.threshold
                                            << ", second " << setup.second << ", wide " << setup.wide_intensity
                                            << ", " << (end - body) << " bytes";
  }
}

constexpr zenth::IntensityMode MODES[] = {zenth::IntensityMode::Tof, zenth::IntensityMode::Ambient,
                                          zenth::IntensityMode::AmbientX3};

class Kernels : public ::testing::Test {
 protected:
  // Without the skip, `wide_forms` would be empty on such a processor and the tests would pass
  // without having compared anything.
  void SetUp() override {
    if (best_isa() == Isa::Portable) GTEST_SKIP() << "this processor runs only the portable forms";
  }
};

TEST_F(Kernels, ZenthV7FormsAgreeOnRandomRecordsAndEveryPacketEnd) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    // 520 records of 7 bytes plus 64 spare bytes. The end moves at most 39 bytes past the records,
    // so it stays inside the buffer.
    const Bytes body = random_bytes(rng, 520 * 7 + 64);
    const auto raw_x = static_cast<std::int32_t>(rng() & 0xFFFFF);
    // The mask leaves a random subset of the three flags, so no other bit of the base can be set.
    const auto base = static_cast<std::uint16_t>(rng() & (flag::FRAME_PARITY | flag::COLUMN | flag::ALT_INTENSITY));
    for (auto mode : MODES) {
      // The records end the packet exactly, or a few bytes later: the wide
      // loads must stop before the end and leave the rest to the portable loop.
      for (std::size_t extra = 0; extra < 40; ++extra) {
        expect_same_v7(body.data(), body.data() + 520 * 7 + extra, raw_x, base, mode);
      }
    }
  }
}

TEST_F(Kernels, ZenthV4FormsAgreeUnderEverySetting) {
  std::mt19937 rng(4);
  for (int round = 0; round < 12; ++round) {
    Bytes body = random_bytes(rng, 48 + 520 * 7 + 64);
    // Ranges near each other, so that the ghost window catches some of them,
    // some second returns of 0 and some below 256.
    for (std::size_t i = 0; i < 520; ++i) {
      std::uint8_t* rec = &body[48 + 7 * i];
      // First ranges run from 900 to 1199. Of the second ones, a quarter are 0, about 15 in 100
      // lie below 256, and the remainder share the first range's span, so such pairs differ by at
      // most 299.
      const auto r1 = static_cast<std::uint16_t>(900 + rng() % 300);
      const auto r2 = static_cast<std::uint16_t>(rng() % 4 == 0 ? 0 : rng() % 5 == 0 ? rng() % 256 : 900 + rng() % 300);
      rec[0] = static_cast<std::uint8_t>(r1);
      rec[1] = static_cast<std::uint8_t>(r1 >> 8);
      rec[2] = static_cast<std::uint8_t>(r2);
      rec[3] = static_cast<std::uint8_t>(r2 >> 8);
    }
    // Sizes from 0 to 1199 give maps that end before, within and after the 520 entries wanted from
    // offset 0 or 520. Reading from 520 needs 1040 entries to be complete, so many maps run out
    // partway.
    std::vector<std::uint16_t> map(rng() % 1200);
    // About a third of the entries take any 16-bit value and the others stay below 40, which mixes
    // small numbers with ones too large for a byte.
    for (auto& e : map) e = static_cast<std::uint16_t>(rng() % 3 == 0 ? rng() : rng() % 40);
    const std::vector<std::uint16_t>* maps[] = {nullptr, &map};
    for (const auto* m : maps) {
      for (std::size_t map_offset : {0u, 520u}) {
        // 60 falls within the spread of the ranges above, so it splits them. 100000 exceeds the
        // largest difference two 16-bit ranges can have, and 0xFFFFFFFF is the limit of the type,
        // where signed comparison or wrapping arithmetic in a wide form would show.
        for (std::uint32_t threshold : {0u, 1u, 60u, 100000u, 0xFFFFFFFFu}) {
          // The two low bits of `form` select the switches: 0 sets neither, 1 `second`, 2
          // `wide_intensity` and 3 both.
          for (int form = 0; form < 4; ++form) {
            ZenthV4Setup setup;
            setup.raw_x = static_cast<std::int32_t>(rng() & 0xFFFFF);
            setup.base = static_cast<std::uint16_t>(rng() & (flag::FRAME_PARITY | flag::COLUMN | flag::ALT_INTENSITY));
            setup.second = form & 1;
            setup.wide_intensity = form & 2;
            setup.threshold = threshold;
            for (std::size_t extra : {0u, 1u, 2u, 3u, 17u}) {
              expect_same_v4(body.data(), body.data() + 48 + 520 * 7 + extra, m, map_offset, setup);
            }
          }
        }
      }
    }
  }
}

TEST_F(Kernels, StdvFormsAgreeOnEveryCoordinateValue) {
  // Each 16-bit value once in each coordinate, with every index byte.
  const std::size_t n = 65536;
  Bytes src(n * 10 + 16);
  for (std::size_t v = 0; v < n; ++v) {
    std::uint8_t* r = &src[v * 10];
    r[0] = r[2] = r[4] = static_cast<std::uint8_t>(v);
    r[1] = r[3] = r[5] = static_cast<std::uint8_t>(v >> 8);
    // 7 and 13 are odd, so these products pass through all 256 byte values in every 256 steps. The
    // shifted bytes change more slowly, which varies how the four bytes combine.
    r[6] = static_cast<std::uint8_t>(v * 7);
    r[7] = static_cast<std::uint8_t>(v >> 3);
    r[8] = static_cast<std::uint8_t>(v * 13);
    r[9] = static_cast<std::uint8_t>(v >> 5);
  }
  expect_same_stdv(src.data(), src.data() + src.size(), n);
}

TEST_F(Kernels, StdvFormsAgreeOnRandomPointsAndEveryPacketEnd) {
  std::mt19937 rng(10);
  // The counts lie on and around 8 and 16, where a loop that handles points in blocks passes to
  // its remainder, together with none at all and two longer runs.
  for (std::size_t n : {0u, 1u, 3u, 7u, 8u, 9u, 15u, 16u, 17u, 137u, 300u}) {
    const Bytes src = random_bytes(rng, n * 10 + 40);
    for (std::size_t extra = 0; extra < 40; ++extra) expect_same_stdv(src.data(), src.data() + n * 10 + extra, n);
  }
}

TEST_F(Kernels, FormsAgreeOnTheFuzzSeeds) {
  std::size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(ORVANE_STDV_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const Bytes data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The first byte chooses the fuzzer's settings; the packet follows.
    if (data.size() < 25) continue;
    const std::uint8_t* p = data.data() + 1;
    const std::uint8_t* end = data.data() + data.size();
    ++seen;
    const std::size_t size = static_cast<std::size_t>(end - p);
    // 3688 is 48 bytes plus 520 records of 7, so the version 7 records start at 24 + 48 = 72.
    // Smaller seeds cannot hold a full set and go only through the point loop.
    if (size >= 24 + 3688) {
      for (auto mode : MODES) expect_same_v7(p + 72, end, 0x12345, flag::COLUMN, mode);
      ZenthV4Setup setup;
      setup.threshold = 100;
      expect_same_v4(p + 24, end, nullptr, 0, setup);
    }
    // Rounds down to whole points: a packet of 161 bytes gives 137 / 10 = 13 points and leaves 7
    // bytes before `end`, which the loops may see but must not turn into a point.
    const std::size_t n = (size - 24) / 10;
    expect_same_stdv(p + 24, end, n);
  }
  // An empty corpus directory would otherwise let the test pass without comparing anything.
  EXPECT_GT(seen, 0u);
}

#if defined(__linux__)
// Points that end the readable memory: a page that cannot be read follows
// them, so a load past the packet's last byte faults.
TEST_F(Kernels, StdvFormsReadNothingPastThePacket) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // Two adjacent pages are mapped together so that the second is certain to follow the first; its
  // access is then taken away. Failure is reported as `MAP_FAILED`, not as null.
  void* const map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  auto* const base = static_cast<std::uint8_t*>(map);
  ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
  std::mt19937 rng(11);
  for (std::size_t i = 0; i < page; ++i) base[i] = static_cast<std::uint8_t>(rng());
  const std::uint8_t* const end = base + page;
  // The start moves back by 10 bytes per point, so the last point always touches the unreadable
  // page. With `n` 0 the start equals the end, and reading even one byte faults. The largest run,
  // 400 bytes, fits in one page.
  for (std::size_t n = 0; n <= 40; ++n) expect_same_stdv(end - 10 * n, end, n);
  munmap(map, 2 * page);
}
#endif

}  // namespace
}  // namespace orvane::packet::kernel
