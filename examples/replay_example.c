/* replay_example: the first program a new user runs. It starts the library,
 * replays a capture as a file source, counts the points and frames that reach
 * its callbacks, prints the sensors it sees and the rates once a second, and
 * stops cleanly once the replay has gone quiet.
 *
 *   replay_example CAPTURE.pcap
 *
 * Exit status: 0 when points and frames arrived, 1 otherwise. */
#define _POSIX_C_SOURCE 199309L

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <velorin.h>

#ifdef _WIN32
#include <windows.h>
static void sleep_one_second(void) { Sleep(1000); }
#else
#include <time.h>
static void sleep_one_second(void) {
  struct timespec t = {1, 0};
  nanosleep(&t, NULL);
}
#endif

#if defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L && !defined(__STDC_NO_ATOMICS__)
#include <stdatomic.h>
typedef atomic_ullong counter;
#define COUNTER_ADD(c, n) atomic_fetch_add(&(c), (unsigned long long)(n))
#define COUNTER_GET(c) atomic_load(&(c))
#else
typedef unsigned long long counter; /* GCC and clang builtins where C11 atomics are missing */
#define COUNTER_ADD(c, n) __atomic_fetch_add(&(c), (unsigned long long)(n), __ATOMIC_RELAXED)
#define COUNTER_GET(c) __atomic_load_n(&(c), __ATOMIC_RELAXED)
#endif

/* Callbacks run on the library's threads: they only count. */
static counter points_seen;
static counter batches_seen;
static counter frames_seen;

static void on_points(uint64_t handle, int64_t timestamp, size_t n_points, const OrvanePointEx* points, void* user) {
  (void)handle, (void)timestamp, (void)points, (void)user;
  COUNTER_ADD(points_seen, n_points);
  COUNTER_ADD(batches_seen, 1);
}

static void on_frame(uint64_t handle, int64_t timestamp, size_t n_points, const OrvanePointEx* points, void* user) {
  (void)handle, (void)timestamp, (void)n_points, (void)points, (void)user;
  COUNTER_ADD(frames_seen, 1);
}

static int check(const char* what, int32_t code) {
  if (code != ORVANE_SUCCESS) fprintf(stderr, "%s: %s (%d)\n", what, OrvaneGetErrorCodeName(code), (int)code);
  return code == ORVANE_SUCCESS;
}

static void print_sensors(void) {
  int32_t count = OrvaneGetSensorCount();
  int32_t i;
  for (i = 0; i < count; ++i) {
    OrvaneSensorInformation info;
    if (OrvaneGetSensorInformationByIndex((size_t)i, &info) == 0) {
      printf("  sensor %u: model %u, %u channels, handle 0x%016llx\n", (unsigned)info.serial_number,
             (unsigned)info.model, (unsigned)info.channel_count, (unsigned long long)info.handle);
    }
  }
}

int main(int argc, char** argv) {
  uint64_t source = 0;
  unsigned long long last_points = 0, last_frames = 0;
  int quiet_seconds = 0, seconds = 0, ok;

  if (argc != 2) {
    fprintf(stderr, "usage: replay_example CAPTURE.pcap\n");
    return 1;
  }
  if (!check("OrvaneInitialize", OrvaneInitialize())) return 1;
  ok = check("OrvaneListenPointsEx", OrvaneListenPointsEx(on_points, NULL)) &&
       check("OrvaneListenFramesEx", OrvaneListenFramesEx(ORVANE_FRAMES_BY_PARITY, on_frame, NULL)) &&
       check("OrvaneReplayLoadPcap", OrvaneReplayLoadPcap(argv[1], 0, &source));
  if (ok) printf("replaying %s as source 0x%016llx\n", argv[1], (unsigned long long)source);

  /* Until nothing has arrived for two seconds after the first points (or for
     ten seconds when none come at all). */
  while (ok && seconds < 120) {
    unsigned long long points, frames;
    sleep_one_second();
    ++seconds;
    points = COUNTER_GET(points_seen);
    frames = COUNTER_GET(frames_seen);
    printf("%3d s: %llu points/s, %llu frames/s, %d sensor(s)\n", seconds, points - last_points,
           frames - last_frames, (int)OrvaneGetSensorCount());
    print_sensors();
    quiet_seconds = points == last_points ? quiet_seconds + 1 : 0;
    last_points = points;
    last_frames = frames;
    if (quiet_seconds >= (points > 0 ? 2 : 10)) break;
  }

  /* Stop in the reverse order: after the unregistrations return, no callback
     of ours runs any more. */
  check("OrvaneUnlistenFramesEx", OrvaneUnlistenFramesEx(on_frame));
  check("OrvaneUnlistenPointsEx", OrvaneUnlistenPointsEx(on_points));
  check("OrvaneReplayUnloadAll", OrvaneReplayUnloadAll());
  check("OrvaneDeinitialize", OrvaneDeinitialize());
  printf("total: %llu points in %llu batches, %llu frames\n", COUNTER_GET(points_seen), COUNTER_GET(batches_seen),
         COUNTER_GET(frames_seen));
  return ok && COUNTER_GET(points_seen) > 0 && COUNTER_GET(frames_seen) > 0 ? 0 : 1;
}
