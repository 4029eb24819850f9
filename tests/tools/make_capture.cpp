// make_capture: writes the capture the example program replays: a few seconds
// of one sensor's information and point packets (see sensor_capture.hpp).
//
//   make_capture FILE [SECONDS [zenth]]
//
// With "zenth" the sensor is a Zenth one that sends point version 7 packets.
//
// Exit status: 0 when written, 1 when the file cannot be written, 2 for a
// usage error.
#include <cstdio>
#include <cstring>

#include "sensor_capture.hpp"
#include "tool_args.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4 || (argc == 4 && std::strcmp(argv[3], "zenth") != 0)) {
    std::fprintf(stderr, "usage: make_capture FILE [SECONDS [zenth]]\n");
    return 2;
  }
  orvane::tools::SensorCapture capture = argc == 4 ? orvane::tools::zenth_capture() : orvane::tools::SensorCapture{};
  if (argc >= 3) {
    std::uint64_t seconds = 0;
    if (!orvane::tools::parse_u64(argv[2], seconds) || seconds == 0 || seconds > 3600) {
      std::fprintf(stderr, "make_capture: SECONDS must be 1 to 3600\n");
      return 2;
    }
    capture.seconds = static_cast<double>(seconds);
  }
  if (std::FILE* probe = std::fopen(argv[1], "wb")) {
    std::fclose(probe);
  } else {
    std::perror(argv[1]);
    return 1;
  }
  orvane::tools::write_sensor_capture(argv[1], capture);
  std::printf("%s: %zu packets, %zu points, sensor %u\n", argv[1], capture.packet_count(), capture.point_count(),
              static_cast<unsigned>(capture.serial_number));
  return 0;
}
