// Every form of the decoders' inner loops that this processor runs, against
// the plain definition over random input. Inputs sit in buffers of exactly
// their size, so a vector load past the end shows under AddressSanitizer.
#include <gtest/gtest.h>
#include <hrad_kind_flags.hpp>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include <orvane/packet/waveform.hpp>

#include "packet/decode_forms.hpp"

namespace orvane::packet {
namespace {

// The fixed seed brings a failing input back on the next run of the same build. The tests below
// share this one generator, so running one alone or adding a draw changes the inputs of those
// after it.
std::mt19937 rng(99);
// Gives 0 to n - 1, both included. n must be at least 1: with 0, n - 1 would wrap and values from
// the whole 32-bit range would come out.
std::uint32_t below(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng); }

TEST(DecodeForms, HistogramFormsAgreeWithTheDefinition) {
  // The variable can carry the namespace's name because a name before :: is looked up among
  // namespaces and types, not variables.
  const auto forms = forms::histogram_forms();
  // An empty list would skip the comparing loop and let the test pass without a check.
  ASSERT_FALSE(forms.empty());
  // The extremes shape gives many ties for the largest value. The top bit shape spans 0x7FFE to
  // 0x8001, where a signed 16-bit comparison would put 0x8000 below 0x7FFF.
  const struct {
    const char* what;
    std::function<std::uint16_t(std::size_t)> bin;
  } shapes[] = {
      {"uniform", [](std::size_t) { return static_cast<std::uint16_t>(below(65536)); }},
      {"floor with echoes", [](std::size_t) { return static_cast<std::uint16_t>(below(40) == 0 ? 500 + below(9000) : below(30)); }},
      {"extremes", [](std::size_t) { return static_cast<std::uint16_t>(below(2) ? 65535 : 0); }},
      {"top bit", [](std::size_t) { return static_cast<std::uint16_t>(0x7FFE + below(4)); }},
  };
  for (const auto& shape : shapes) {
    for (int round = 0; round < 300; ++round) {
      // 642 is 20 × 32 + 2, so blocks of 8, 16 or 32 bins leave two bins over.
      std::vector<std::uint16_t> bins(642);
      for (std::size_t i = 0; i < bins.size(); ++i) bins[i] = shape.bin(i);
      // The largest value alone, at any place: every block edge and both tail bins.
      if (round % 2 == 0) bins[below(642)] = 65535;
      std::vector<std::uint8_t> bytes(2 * bins.size());
      for (std::size_t i = 0; i < bins.size(); ++i) {
        bytes[2 * i] = static_cast<std::uint8_t>(bins[i]);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(bins[i] >> 8);
      }
      const std::uint16_t largest = *std::max_element(bins.begin(), bins.end());
      // Ties go to the last bin. The reverse search stops there and base() points one past it: for
      // 5, 9, 9, 1 it stops at index 2, base() is index 3, and the subtraction gives 2 again.
      const std::size_t last = static_cast<std::size_t>(std::find(bins.rbegin(), bins.rend(), largest).base() - bins.begin()) - 1;
      std::uint32_t sum = 0;
      std::uint64_t squares = 0;
      // The noise window is the last 128 bins. At 65535 each they sum to 8388480, which fits 32
      // bits, while their squares sum to 549739036800 and need 64.
      for (std::size_t i = 514; i < 642; ++i) {
        sum += bins[i];
        // Widened before the product: two 16-bit values multiply as int, which 65535 × 65535 would
        // overflow.
        squares += std::uint64_t{bins[i]} * bins[i];
      }
      // The samples: the bins, then zeros to the end.
      std::vector<std::uint8_t> samples(WAVEFORM_SAMPLES_SIZE, 0);
      std::memcpy(samples.data(), bytes.data(), bytes.size());
      for (const auto& form : forms) {
        // Starts as a pattern other than zero, so a form that leaves the tail after the bins
        // unwritten fails the comparison.
        std::vector<std::uint8_t> copy(WAVEFORM_SAMPLES_SIZE, 0xA5);
        const auto summary = form.summary(bytes.data(), copy.data());
        ASSERT_EQ(summary.largest, largest) << form.name << ", " << shape.what;
        ASSERT_EQ(copy, samples) << form.name << ", " << shape.what;
        ASSERT_EQ(summary.last, last) << form.name << ", " << shape.what;
        ASSERT_EQ(summary.noise.sum, sum) << form.name << ", " << shape.what;
        ASSERT_EQ(summary.noise.squares, squares) << form.name << ", " << shape.what;
      }
    }
  }
}

TEST(DecodeForms, SraxPointFormsAgreeWithTheFieldByFieldDecode) {
  const auto forms = forms::srax_point_forms();
  ASSERT_FALSE(forms.empty());
  // The small counts try short inputs and remainders. 120 is a multiple of 8, while 121 and 1001
  // leave one point over.
  for (std::size_t count : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 120, 121, 1001}) {
    std::vector<std::uint8_t> points(12 * count);
    for (auto& b : points) b = static_cast<std::uint8_t>(below(256));
    std::vector<RawPoint> expected(count);
    // Records are compared byte for byte, so bytes that no assignment below reaches must be zero.
    // The guard is needed because an empty vector may return a null pointer, which memset must not
    // get even for length 0.
    if (count > 0) std::memset(static_cast<void*>(expected.data()), 0, count * sizeof(RawPoint));
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* s = points.data() + 12 * i;
      RawPoint& e = expected[i];
      e.raw_x = static_cast<std::int16_t>(s[0] | (s[1] << 8));
      e.raw_z = static_cast<std::int16_t>(s[2] | (s[3] << 8));
      // Bytes 21 43 65 87 (hex) give the word 0x87654321, so range is the low 20 bits, 0x54321,
      // and intensity the high 12, 0x876. The last byte is widened first, since shifting it as an
      // int could reach the sign bit.
      const std::uint32_t word = s[4] | (s[5] << 8) | (s[6] << 16) | (std::uint32_t{s[7]} << 24);
      e.range = word & 0xFFFFF;
      e.intensity = static_cast<std::uint16_t>(word >> 20);
      e.channel_id = s[8];
      e.tx_value = s[9] & 0x3F;
      e.flags = s[10];
      e.relative_timestamp = s[11];
    }
    for (const auto& form : forms) {
      // Records start as garbage: every byte must be written.
      std::vector<RawPoint> out(count);
      if (count > 0) std::memset(static_cast<void*>(out.data()), 0xA5, count * sizeof(RawPoint));
      form.decode(out.data(), points.data(), count);
      for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(std::memcmp(&out[i], &expected[i], sizeof(RawPoint)), 0)
            << form.name << ": point " << i << " of " << count;
      }
    }
  }
}


TEST(DecodeForms, HradFreshRecordFormsAgreeWithTheFieldByFieldFill) {
  const auto forms = forms::hrad_fresh_forms();
  ASSERT_FALSE(forms.empty());
  const auto kind_flags = test::hrad_kind_flags();
  for (int round = 0; round < 40; ++round) {
    for (std::size_t count : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 130, 257}) {
      // Channel ids run over 65535 in some runs; kinds cover the table and past it.
      const std::size_t first = below(3) == 0 ? 65535 - below(8) : below(1600);
      const auto raw_x = static_cast<std::int32_t>(below(1u << 20));
      const auto base = static_cast<std::uint16_t>(0x8000 | (below(4) << 2));
      // With a trailer's 44 bytes after the transmitter values, or none.
      const bool trailer = below(4) != 0;
      std::vector<std::uint8_t> points(8 * count), transmitters(44);
      std::vector<std::uint16_t> entries(count);
      for (auto& b : points) b = static_cast<std::uint8_t>(below(256));
      for (auto& b : transmitters) b = static_cast<std::uint8_t>(below(256));
      for (std::size_t i = 0; i < count; ++i) {
        // Random kind bytes are mostly large, so about half are drawn again from 0 to 11.
        if (below(2)) points[8 * i + 7] = static_cast<std::uint8_t>(below(12));
        // Mostly transmitters, some entries just past them, some with the top bit.
        const std::uint32_t pick = below(8);
        // 0x8000 | below(40) looks like a valid entry to code that drops the top bit, and like a
        // negative one to a signed comparison. It has to count as past the 40 transmitters.
        entries[i] = static_cast<std::uint16_t>(pick < 5 ? below(40) : pick == 5 ? 40 + below(8) : pick == 6 ? 0x8000 | below(40) : below(65536));
      }
      std::vector<RawPoint> expected(count);
      if (count > 0) std::memset(static_cast<void*>(expected.data()), 0, count * sizeof(RawPoint));
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* s = points.data() + 8 * i;
        RawPoint& e = expected[i];
        e.raw_x = raw_x;
        e.range = s[0] | (s[1] << 8) | (s[2] << 16) | (std::uint32_t{s[3]} << 24);
        e.intensity = static_cast<std::uint16_t>(s[4] | (s[5] << 8));
        e.flags = static_cast<std::uint16_t>(base | kind_flags[s[7]]);
        // The id wraps at 65536: with first 65530, point 10 gets 65540 - 65536 = 4.
        e.channel_id = static_cast<std::uint16_t>(first + i);
        // An entry of 40 or more falls back to transmitter 0, so 0x8005 reads value 0 and not
        // value 5.
        e.tx_value = trailer ? transmitters[entries[i] < 40 ? entries[i] : 0] : 0;
      }
      // Records at any 4-byte offset from a cache line, ending where the buffer ends.
      const std::size_t offset = 4 * below(16);
      for (const auto& form : forms) {
        std::vector<unsigned char> buffer(offset + count * sizeof(RawPoint), 0xA5);
        auto* out = reinterpret_cast<RawPoint*>(buffer.data() + offset);
        // Entries and transmitter values are passed together or both left null, in which case
        // tx_value must come out as 0.
        form.records(out, points.data(), count, first, raw_x, base, trailer ? entries.data() : nullptr,
                     trailer ? transmitters.data() : nullptr);
        for (std::size_t i = 0; i < count; ++i) {
          ASSERT_EQ(std::memcmp(&out[i], &expected[i], sizeof(RawPoint)), 0)
              << form.name << ": point " << i << " of " << count << " from " << first << ", offset " << offset;
        }
      }
    }
  }
}

}  // namespace
}  // namespace orvane::packet
