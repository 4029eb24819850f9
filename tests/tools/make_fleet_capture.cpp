// make_fleet_capture: writes a capture of many sensors at once, each as
// make_capture writes one (information packets ten times a second, standard
// point packets between them), interleaved in time.
//
//   make_fleet_capture FILE SECONDS SENSORS RATE [POINTS]
//
// Sensor s (from 0) sends from 10.1.0.(s + 1) (carrying over into the third
// byte past 255) with serial number 60000 + s, RATE packets a second, with
// POINTS points in each point packet (100 by default).
//
// Exit status: 0 when written, 1 when the file cannot be written, 2 for a
// usage error.
#include <cstdio>
#include <vector>

#include "sensor_capture.hpp"
#include "tool_args.hpp"

int main(int argc, char** argv) {
  std::uint64_t seconds = 0, sensors = 0, rate = 0, points = 100;
  const bool parsed = (argc == 5 || argc == 6) && orvane::tools::parse_u64(argv[2], seconds) &&
                    orvane::tools::parse_u64(argv[3], sensors) && orvane::tools::parse_u64(argv[4], rate) &&
                    (argc == 5 || orvane::tools::parse_u64(argv[5], points));
  if (!parsed || seconds == 0 || seconds > 600 || sensors == 0 || sensors > 4096 || rate < 10 || rate > 100000 ||
      points == 0 || points > 1000) {
    std::fprintf(stderr, "usage: make_fleet_capture FILE SECONDS(1-600) SENSORS(1-4096) RATE(10-100000) [POINTS(1-1000)]\n");
    return 2;
  }
  if (std::FILE* probe = std::fopen(argv[1], "wb")) {
    std::fclose(probe);
  } else {
    std::perror(argv[1]);
    return 1;
  }
  std::vector<orvane::tools::SensorCapture> fleet(sensors);
  for (std::size_t s = 0; s < fleet.size(); ++s) {
    fleet[s].seconds = static_cast<double>(seconds);
    fleet[s].packets_per_second = static_cast<std::uint32_t>(rate);
    fleet[s].serial_number = static_cast<std::uint32_t>(60000 + s);
    fleet[s].points_per_packet = static_cast<std::uint16_t>(points);
    fleet[s].sender = 0x0A010000u + static_cast<std::uint32_t>(s + 1);
  }
  const std::size_t per_sensor = fleet.front().packet_count();
  const std::int64_t step_us = 1'000'000 / static_cast<std::int64_t>(rate);
  // Round k holds packet k of every sensor, spread evenly over one step.
  orvane::test::write_capture(argv[1], per_sensor * fleet.size(), [&](std::size_t i) {
    const std::size_t s = i % fleet.size();
    auto record = orvane::tools::sensor_capture_record(fleet[s], i / fleet.size());
    record.timestamp_us += static_cast<std::int64_t>(s) * step_us / static_cast<std::int64_t>(fleet.size());
    return record;
  });
  std::printf("%s: %zu sensors, %zu packets each\n", argv[1], fleet.size(), per_sensor);
  return 0;
}
