/* Replay control as a host uses it: a plain C99 program that links libvelorin
   and calls exported functions only.

     replay_exports_test CAPTURE

   CAPTURE holds one second of one sensor's traffic (make_capture): 1000
   records, one every millisecond. */
#define _POSIX_C_SOURCE 200809L

#include <stdint.h>
#include <velorin.h>

#include "c_host_support.h"

#define CAPTURE_LENGTH_US 999000
#define UNKNOWN_HANDLE 12345u

typedef struct position_probe {
  uint64_t handle;
  int64_t expected;
} position_probe;

static int position_reached(void* arg) {
  position_probe* p = (position_probe*)arg;
  return OrvaneReplayGetSeekPosition(p->handle) == p->expected;
}

/* Between the start and the end of the capture. */
static int played_on(void* handle) {
  int64_t position = OrvaneReplayGetSeekPosition(*(uint64_t*)handle);
  return position > 0 && position <= CAPTURE_LENGTH_US;
}

static int paused(void* handle) { return OrvaneReplayIsPaused(*(uint64_t*)handle) == 1; }
static int finished(void* handle) { return OrvaneReplayIsFinished(*(uint64_t*)handle) == 1; }

static void refused_without_instance(void) {
  CHECK_CODE(-10, OrvaneReplayPlay(1));
  CHECK_CODE(-10, OrvaneReplayPlayToFinish(1));
  CHECK_CODE(-10, OrvaneReplayPause(1));
  CHECK_CODE(-10, OrvaneReplayStartIndexing(1));
  CHECK_CODE(-10, OrvaneReplaySeek(1, 0));
  CHECK_CODE(-10, OrvaneReplayNextFrame(1));
  CHECK(OrvaneReplayGetLength(1) == -10);
  CHECK(OrvaneReplayGetSeekPosition(1) == -10);
  CHECK_CODE(-10, OrvaneReplayIsPaused(1));
  CHECK_CODE(-10, OrvaneReplaySetAutoReplay(1, 1));
  CHECK_CODE(-10, OrvaneReplaySetSpeed(1, 100));
  CHECK_CODE(-10, OrvaneReplayGetSpeed(1));
  CHECK_CODE(-10, OrvaneReplayIsFinished(1));
}

static void unknown_handle(void) {
  CHECK_CODE(-12, OrvaneReplayPlay(UNKNOWN_HANDLE));
  CHECK_CODE(-12, OrvaneReplayPlayToFinish(UNKNOWN_HANDLE));
  CHECK_CODE(-12, OrvaneReplayPause(UNKNOWN_HANDLE));
  CHECK_CODE(-12, OrvaneReplayStartIndexing(UNKNOWN_HANDLE));
  CHECK_CODE(-12, OrvaneReplaySeek(UNKNOWN_HANDLE, 0));
  CHECK_CODE(-12, OrvaneReplayNextFrame(UNKNOWN_HANDLE));
  CHECK(OrvaneReplayGetLength(UNKNOWN_HANDLE) == -12);
  CHECK(OrvaneReplayGetSeekPosition(UNKNOWN_HANDLE) == -12);
  CHECK_CODE(-12, OrvaneReplayIsPaused(UNKNOWN_HANDLE));
  CHECK_CODE(-12, OrvaneReplaySetAutoReplay(UNKNOWN_HANDLE, 1));
  CHECK_CODE(-12, OrvaneReplaySetSpeed(UNKNOWN_HANDLE, 100));
  CHECK_CODE(-12, OrvaneReplayGetSpeed(UNKNOWN_HANDLE));
  CHECK_CODE(1, OrvaneReplayIsFinished(UNKNOWN_HANDLE));
}

static void drive_a_replay(const char* capture) {
  uint64_t handle = 0;
  position_probe probe;
  REQUIRE_CODE(0, OrvaneReplayLoadPcap(capture, ORVANE_PCAP_START_PAUSED | ORVANE_PCAP_START_WITHOUT_INDEX, &handle));
  probe.handle = handle;
  CHECK_CODE(1, OrvaneReplayIsPaused(handle));
  CHECK_CODE(0, OrvaneReplayIsFinished(handle));
  CHECK(OrvaneReplayGetLength(handle) == CAPTURE_LENGTH_US); /* builds the index and waits for it */
  CHECK(OrvaneReplayGetLength(handle) == CAPTURE_LENGTH_US);
  CHECK(OrvaneReplayGetSeekPosition(handle) == 0); /* the first call always asks the source */

  /* A paused source reports the requested position once the cache is stale. */
  CHECK_CODE(0, OrvaneReplaySeek(handle, 500000));
  probe.expected = 500000;
  CHECK(eventually(position_reached, &probe));
  /* Positions outside the capture, up to the 64-bit limits, move nothing and
     come back unchanged, never wrapped. */
  CHECK_CODE(0, OrvaneReplaySeek(handle, INT64_MAX));
  probe.expected = INT64_MAX;
  CHECK(eventually(position_reached, &probe));
  CHECK_CODE(0, OrvaneReplaySeek(handle, INT64_MIN));
  probe.expected = INT64_MIN;
  CHECK(eventually(position_reached, &probe));
  CHECK_CODE(1, OrvaneReplayIsPaused(handle));

  /* Speed and auto replay live in the configuration. */
  CHECK_CODE(100, OrvaneReplayGetSpeed(handle));
  CHECK_CODE(0, OrvaneReplaySetSpeed(handle, -1));
  CHECK_CODE(-1, OrvaneReplayGetSpeed(handle));
  CHECK_CODE(0, OrvaneReplaySetSpeed(handle, 100));
  CHECK_CODE(100, OrvaneReplayGetSpeed(handle));
  CHECK_CODE(0, OrvaneReplaySetAutoReplay(handle, 7));
  CHECK_CODE(0, OrvaneReplayIsFinished(handle)); /* the update kept the source */

  /* Next frame: plays until a sensor completes a frame, then pauses. The
     replay restarts at its end meanwhile: how far into the capture the first
     frame comes depends on when the sensor becomes known. */
  CHECK_CODE(0, OrvaneReplaySeek(handle, 0));
  CHECK_CODE(0, OrvaneReplayNextFrame(handle));
  CHECK(eventually(paused, &handle));
  CHECK(eventually(played_on, &handle));
  CHECK_CODE(0, OrvaneReplaySetAutoReplay(handle, 0));
  CHECK_CODE(0, OrvaneReplayIsFinished(handle));

  CHECK_CODE(0, OrvaneReplayPause(handle));
  CHECK_CODE(0, OrvaneReplayPause(handle));
  CHECK_CODE(0, OrvaneReplayStartIndexing(handle));
  CHECK_CODE(0, OrvaneReplayPlay(handle));
  CHECK_CODE(0, OrvaneReplayIsPaused(handle));
  CHECK_CODE(0, OrvaneReplayPause(handle));
  CHECK_CODE(0, OrvaneReplaySetSpeed(handle, 0));
  CHECK_CODE(0, OrvaneReplayPlayToFinish(handle));

  /* Finished: the source has ended; its configured speed is still known. */
  CHECK(eventually(finished, &handle));
  CHECK_CODE(0, OrvaneReplayGetSpeed(handle));
  CHECK_CODE(-12, OrvaneReplayPlay(handle));
  CHECK_CODE(-12, OrvaneReplayIsPaused(handle));
  CHECK(OrvaneReplayGetLength(handle) == -12);
  CHECK_CODE(0, OrvaneReplayUnloadPcap(handle));
  CHECK_CODE(-12, OrvaneReplayGetSpeed(handle));
  CHECK(OrvaneReplayGetSeekPosition(handle) == -12);
}

/* Settings changed while a replay runs reach its source: without auto replay
   a replay that was looping comes to its end. */
static void settings_reach_a_running_replay(const char* capture) {
  uint64_t handle = 0;
  CHECK_CODE(0, OrvaneReplayLoadPcap(capture, ORVANE_PCAP_AUTO_RESTART, &handle));
  CHECK_CODE(0, OrvaneReplaySetSpeed(handle, 0));
  CHECK_CODE(0, OrvaneReplaySetAutoReplay(handle, 0));
  CHECK(eventually(finished, &handle));
  CHECK_CODE(0, OrvaneReplayUnloadPcap(handle));
}

/* An unloaded source has no position, also while the one it last reported
   would still be fresh enough to be answered from memory. */
static void unload_forgets_the_position(const char* capture) {
  uint64_t handle = 0;
  CHECK_CODE(0, OrvaneReplayLoadPcap(capture, ORVANE_PCAP_START_PAUSED, &handle));
  CHECK(OrvaneReplayGetSeekPosition(handle) == 0);
  CHECK_CODE(0, OrvaneReplayUnloadPcap(handle));
  CHECK(OrvaneReplayGetSeekPosition(handle) == -12);
  CHECK_CODE(1, OrvaneReplayIsFinished(handle));
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: replay_exports_test CAPTURE\n");
    return 2;
  }
  refused_without_instance();
  REQUIRE_CODE(0, OrvaneInitialize());
  unknown_handle();
  drive_a_replay(argv[1]);
  unload_forgets_the_position(argv[1]);
  settings_reach_a_running_replay(argv[1]);
  CHECK_CODE(0, OrvaneDeinitialize());
  refused_without_instance();
  return host_exit_status();
}
