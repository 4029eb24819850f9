// Sensor model codes, their display names, and the channel count per model.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string_view>

namespace orvane::packet {

enum class SensorModel : std::uint16_t {
  Unknown = 0,
  Wulk90 = 22,
  KelmoX90 = 24,
  QuonB1 = 25,
  LurnX90 = 28,
  QuonB2 = 30,
  PiboA2 = 31,
  KelmoX90P = 32,
  Zenth = 33,
  ZenthB2 = 34,
  QuonB3 = 35,
  KelmoZenth = 36,
  QuonZenth = 37,
};

/// Total: codes that name no known model give `Unknown`.
SensorModel sensor_model_from_code(std::uint16_t code) noexcept;
std::string_view display_name(SensorModel model) noexcept;
/// Codes 33, 34, 36 and 37; every other known model is of the qfx family.
bool is_zenth_family(SensorModel model) noexcept;
std::ostream& operator<<(std::ostream& out, SensorModel model);

struct SensorSpec {
  SensorModel model = SensorModel::Unknown;
  std::uint16_t channel_count = 0;
};

/// The channel count of each known model: a constant table, so it needs no
/// initialisation and may be read from any thread.
class SensorSpecTable {
 public:
  constexpr explicit SensorSpecTable(std::array<SensorSpec, 11> rows) : rows_(rows) {}
  /// The model's row, or null for a model without one.
  constexpr const SensorSpec* find(SensorModel model) const noexcept {
    for (const SensorSpec& row : rows_) {
      if (row.model == model) return &row;
    }
    return nullptr;
  }
  constexpr std::size_t size() const noexcept { return rows_.size(); }

 private:
  std::array<SensorSpec, 11> rows_;
};

inline constexpr SensorSpecTable SENSOR_SPECS{{{
    {SensorModel::Wulk90, 64},
    {SensorModel::KelmoX90, 64},
    {SensorModel::QuonB1, 48},
    {SensorModel::LurnX90, 64},
    {SensorModel::QuonB2, 48},
    {SensorModel::PiboA2, 64},
    {SensorModel::KelmoX90P, 32},
    {SensorModel::Zenth, 192},
    {SensorModel::ZenthB2, 520},
    {SensorModel::KelmoZenth, 520},
    {SensorModel::QuonZenth, 520},
}}};

}  // namespace orvane::packet
