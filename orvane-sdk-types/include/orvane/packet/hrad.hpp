// HRAD packets (a run of consecutive channels at one encoder position), their
// LZ4-compressed HLZ4 wrapper, and the per-sensor assembly of the packets that
// share a timestamp into one set of raw points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include <orvane/packet/error.hpp>
#include <orvane/packet/origin.hpp>
#include <orvane/packet/point.hpp>
#include <orvane/packet/sequence.hpp>
#include <orvane/packet/zenth_settings.hpp>
#include <orvane/runtime/result.hpp>

namespace orvane::packet {

/// The decompression buffer's size, and so the largest HLZ4 content.
inline constexpr std::size_t HLZ4_BUFFER_SIZE = 65536;
inline constexpr std::size_t HRAD_HEADER_SIZE = 24;
inline constexpr std::size_t HRAD_POINT_SIZE = 8;
inline constexpr std::size_t HRAD_TRAILER_SIZE = 48;
/// Channels a sensor's set may reach: as many as a calibration maps. A set is
/// kept per sensor for good and grows to the last channel its packets name,
/// so packets naming channels beyond are refused: one short packet per sender
/// would otherwise hold up to 3 MB each.
inline constexpr std::size_t HRAD_MAX_CHANNELS = 4096;

/// A checked HRAD packet; the spans point into the packet's bytes.
struct HradView {
  std::uint32_t sequence_id = 0;
  std::int64_t timestamp = 0;
  std::uint8_t frame_parity = 0;  ///< bit 0 of header byte 16
  std::uint32_t encoder = 0;      ///< the 24-bit encoder value
  std::uint16_t point_count = 0;
  std::uint16_t first_channel = 0;
  std::span<const std::uint8_t> points;   ///< point_count × 8 bytes
  std::span<const std::uint8_t> trailer;  ///< 48 bytes, or empty without a trailer
};

/// Checks an HRAD packet (after any decompression) and views its parts.
Result<HradView, ParserError> parse_hrad(std::span<const std::uint8_t> content);

/// Decompresses the LZ4 block of an HLZ4 packet into `buffer` and returns the
/// content, which must have exactly the length the packet announces.
Result<std::span<const std::uint8_t>, ParserError> decompress_hlz4(std::span<const std::uint8_t> packet,
                                                                   std::span<std::uint8_t> buffer);

/// One open set: a slot per channel, and which slots a packet has filled.
class RawPointSet {
 public:
  /// Starts an empty set of `size` zero-filled slots.
  void open(std::size_t size);
  /// The number of slots, which a packet naming channels beyond them grows.
  std::size_t size() const noexcept { return batch_ ? batch_->points.size() : 0; }
  /// Every slot, grown ones included, has been filled by some packet.
  bool complete() const noexcept { return size() != 0 && filled_count_ == size(); }
  std::size_t filled() const noexcept { return filled_count_; }
  std::span<const RawPoint> points() const noexcept {
    return batch_ ? std::span<const RawPoint>(batch_->points) : std::span<const RawPoint>();
  }
  /// Moves the slots out in a batch whose header holds its defaults; the set
  /// must be opened again before the next fill.
  std::shared_ptr<RawPoints> take() noexcept;

 private:
  friend class HradAssembler;
  friend std::size_t fill_raw_points(const HradView&, RawPointSet&, const std::vector<std::uint16_t>*,
                                     std::optional<std::uint16_t>);
  /// As `open`, but a slot holds unspecified bytes until a packet fills it:
  /// for sets that leave only once every slot is filled.
  void open_unfilled(std::size_t size);

  std::shared_ptr<RawPoints> batch_;  // the slots, in the batch they leave in
  std::vector<std::uint64_t> filled_;  // a bit per slot
  std::size_t filled_count_ = 0;
};

/// Writes the packet's points into the slots of their channels, first growing
/// the set with zero-filled slots up to the packet's last channel. A slot's
/// first fill writes all of its bytes. Returns the packet's point count.
std::size_t fill_raw_points(const HradView& view, RawPointSet& set, const std::vector<std::uint16_t>* rx_to_tx_map,
                            std::optional<std::uint16_t> time_delta);

/// The packet's base flags (0x8000, parity, column) and whether the column
/// condition holds.
std::uint16_t hrad_base_flags(const HradView& view, bool& column) noexcept;

/// A set that was replaced without being emitted.
struct DiscardedSet {
  std::int64_t timestamp = 0;
  std::size_t filled = 0;      ///< slots that some packet filled
  std::size_t slots = 0;       ///< slots of the set, grown ones included
  std::size_t opened_for = 0;  ///< the set size when it was opened
  std::size_t needed = 0;      ///< the sensor's set size now
  friend bool operator==(const DiscardedSet&, const DiscardedSet&) = default;
};

/// Gathers, per sensor, the HRAD and HLZ4 packets that carry one timestamp
/// into one set, and gives the set as a batch once a packet with another
/// timestamp arrives and every slot of the set has been filled.
class HradAssembler {
 public:
  HradAssembler();

  /// Handles one packet. `settings` are the sensor's (null: none); their
  /// `intensity_mode` sets the set size (1560 for `AmbientX3`, else 520).
  /// Gives a batch, nothing while a set is still open, or an error; a set
  /// replaced while incomplete, or opened under another set size, gives
  /// `MissingPacket`.
  Result<std::optional<SharedRawPoints>, ParserError> push(std::span<const std::uint8_t> payload,
                                                           PacketOrigin origin, const hrad::Config* settings);

  /// The sequence gap of the latest packet that reached the set assembly.
  std::optional<SequenceGap> take_gap() noexcept {
    auto gap = gap_;
    gap_.reset();
    return gap;
  }

  /// The set that the latest packet replaced without emitting it.
  std::optional<DiscardedSet> take_discarded() noexcept {
    auto discarded = discarded_;
    discarded_.reset();
    return discarded;
  }

 private:
  struct OpenSet {
    RawPointSet set;
    std::size_t opened_for = 0;
    std::int64_t timestamp = 0;
    std::int64_t receive_time = 0;
    std::uint32_t opening_sequence_id = 0;
    std::uint32_t last_sequence_id = 0;
  };

  // The open set of the latest packet's sensor: most packets follow one of
  // the same sensor, and skip the lookup. A copied or moved assembler, and
  // one moved from, start without it.
  struct LastSet {
    std::uint64_t handle = 0;
    OpenSet* set = nullptr;

    LastSet() = default;
    LastSet(const LastSet&) noexcept {}
    LastSet(LastSet&& other) noexcept { other.set = nullptr; }
    LastSet& operator=(const LastSet&) noexcept {
      set = nullptr;
      return *this;
    }
    LastSet& operator=(LastSet&& other) noexcept {
      set = nullptr;
      other.set = nullptr;
      return *this;
    }
  };

  std::vector<std::uint8_t> buffer_;
  std::unordered_map<std::uint64_t, OpenSet> sets_;
  LastSet last_;
  std::optional<SequenceGap> gap_;
  std::optional<DiscardedSet> discarded_;
};

}  // namespace orvane::packet
