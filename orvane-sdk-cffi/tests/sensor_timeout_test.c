/* A sensor heard over the network goes once it has been silent for five
   seconds: a plain C99 program that links libvelorin and calls exported
   functions only. It sends, to loopback only, the information packet of the
   first record of CAPTURE (make_capture).

     sensor_timeout_test CAPTURE */
#define _POSIX_C_SOURCE 200809L

#include <velorin.h>

#include "c_host_support.h"

#define NETWORK_TIMEOUT_S 5.0

static uint8_t info_packet[2048];
static size_t info_size;
static uint16_t port;
static double last_send;

static uint32_t le32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* The UDP payload of the capture's first record (Ethernet II, IPv4, UDP). */
static int read_first_payload(const char* path) {
  uint8_t buf[24 + 16 + 2048];
  size_t n, ip, udp, len;
  FILE* f = fopen(path, "rb");
  if (f == NULL) return 0;
  n = fread(buf, 1, sizeof buf, f);
  fclose(f);
  if (n < 24 + 16 + 14 + 20 + 8) return 0;
  len = le32(buf + 24 + 8);
  ip = 24 + 16 + 14;
  udp = ip + (size_t)(buf[ip] & 0x0F) * 4;
  if (udp + 8 > n || 24 + 16 + len > n) return 0;
  info_size = (size_t)((buf[udp + 4] << 8) | buf[udp + 5]) - 8;
  if (info_size > sizeof info_packet || udp + 8 + info_size > n) return 0;
  memcpy(info_packet, buf + udp + 8, info_size);
  return 1;
}

/* Sends the information packet once more; true once the sensor is known. */
static int sensor_known(void* unused) {
  (void)unused;
  last_send = host_now();
  host_send_to_loopback(port, info_packet, info_size);
  return OrvaneGetSensorCount() == 1;
}

static int sensor_gone(void* unused) {
  (void)unused;
  return OrvaneGetSensorCount() == 0;
}

int main(int argc, char** argv) {
  double silent;
  if (argc != 2) {
    fprintf(stderr, "usage: sensor_timeout_test CAPTURE\n");
    return 2;
  }
  if (!read_first_payload(argv[1])) {
    fprintf(stderr, "%s: no first record\n", argv[1]);
    return 2;
  }
  port = host_free_loopback_port();
  REQUIRE_CODE(0, OrvaneInitialize());
  REQUIRE_CODE(0, OrvaneStartNetworkingUnicast("127.0.0.1", port));
  REQUIRE(eventually(sensor_known, NULL)); /* else its going would prove nothing */
  /* The sensor stays while it was heard within the time-out, then goes. */
  CHECK(eventually(sensor_gone, NULL));
  silent = host_now() - last_send;
  if (silent < NETWORK_TIMEOUT_S) {
    fprintf(stderr, "sensor gone after %.3f s of silence, expected more than %.1f s\n", silent, NETWORK_TIMEOUT_S);
    host_failed();
  }
  CHECK_CODE(0, OrvaneDeinitialize());
  return host_exit_status();
}
