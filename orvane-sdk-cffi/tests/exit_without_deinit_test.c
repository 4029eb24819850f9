/* A host that returns from main without OrvaneDeinitialize while the library's
   threads still deliver: nothing those threads use may be torn down under them
   as the process exits (the sanitizer builds report any such use). */
#define _GNU_SOURCE
#include <stdio.h>
#include <velorin.h>

#include "c_host_support.h"

static counter batches = COUNTER_INIT;

static void on_points(uint64_t handle, int64_t timestamp, size_t n, const OrvanePointEx* points, void* user) {
  (void)handle, (void)timestamp, (void)n, (void)points, (void)user;
  counter_add(&batches, 1);
}

static void on_packet(uint64_t handle, int64_t timestamp, const uint8_t* data, size_t size, void* user) {
  (void)handle, (void)timestamp, (void)data, (void)size, (void)user;
}

static int delivering(void* unused) {
  (void)unused;
  return counter_get(&batches) > 50;
}

int main(int argc, char** argv) {
  uint64_t source;
  if (argc != 2) {
    fprintf(stderr, "usage: exit_without_deinit_test CAPTURE\n");
    return 2;
  }
  REQUIRE_CODE(0, OrvaneInitialize());
  REQUIRE_CODE(0, OrvaneListenPointsEx(on_points, NULL));
  REQUIRE_CODE(0, OrvaneListenFramesEx(0, on_points, NULL));
  REQUIRE_CODE(0, OrvaneRegisterParser(on_packet, NULL));
  REQUIRE_CODE(0, OrvaneReplayLoadPcap(argv[1], ORVANE_PCAP_AUTO_RESTART, &source));
  CHECK_CODE(0, OrvaneReplaySetSpeed(source, 0));
  REQUIRE(eventually(delivering, NULL));
  /* The library is left running. */
  return host_exit_status();
}
