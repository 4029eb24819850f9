/*
 * Translates raw model codes from packets into the model enumeration, and models into display
 * names for text and stream output. The family test works on the translated model, not on the raw
 * code.
 */
#include <orvane/packet/sensor_model.hpp>

namespace orvane::packet {

SensorModel sensor_model_from_code(std::uint16_t code) noexcept {
  // Codes 22..37 index the table; lower codes wrap to large values.
  static constexpr std::uint16_t KNOWN[16] = {22, 0, 24, 25, 0, 0, 28, 0, 30, 31, 32, 33, 34, 35, 36, 37};
  // One unsigned comparison covers both ends of the range: 21 wraps to 65535 and is Unknown, 38
  // gives 16 and is too. Code 24 gives index 2 and finds 24, while a gap such as 23 yields the
  // value 0.
  const std::uint16_t i = static_cast<std::uint16_t>(code - 22);
  return i > 15 ? SensorModel::Unknown : static_cast<SensorModel>(KNOWN[i]);
}

std::string_view display_name(SensorModel model) noexcept {
  switch (model) {
    case SensorModel::Unknown: return "Unknown";
    case SensorModel::Wulk90: return "Wulk-90";
    case SensorModel::KelmoX90: return "Kelmo-X90";
    case SensorModel::QuonB1: return "Quon-B1";
    case SensorModel::LurnX90: return "Lurn-X90";
    case SensorModel::QuonB2: return "Quon-B2";
    case SensorModel::PiboA2: return "Pibo-A2";
    case SensorModel::KelmoX90P: return "Kelmo-X90P";
    case SensorModel::Zenth: return "Zenth";
    case SensorModel::ZenthB2: return "Zenth-B2";
    case SensorModel::QuonB3: return "Quon-B3";
    case SensorModel::KelmoZenth: return "Kelmo-Zenth";
    case SensorModel::QuonZenth: return "Quon-Zenth";
  }
  return "Unknown";
}

bool is_zenth_family(SensorModel model) noexcept {
  return model == SensorModel::Zenth || model == SensorModel::ZenthB2 || model == SensorModel::KelmoZenth ||
         model == SensorModel::QuonZenth;
}

std::ostream& operator<<(std::ostream& out, SensorModel model) { return out << display_name(model); }

}  // namespace orvane::packet
