/* replay_example: the first program a new user runs. It starts the library,
 * replays a capture as a file source, counts the points and frames that reach
 * its callbacks, prints the sensors it sees and the rates once a second, and
 * stops cleanly once the replay has gone quiet.
 *
 *   replay_example CAPTURE.pcap
 *
 * What arrives depends on the sensor's family. Most sensors send points: the
 * point callback gets each batch and the frame callback their frames. A
 * Zenth sensor (model codes 33, 34, 36 and 37) sends raw measurements
 * instead: the point callback gets none of them, and frames come only once
 * the library has found the sensor's calibration file
 * (calibration_SERIAL.json or .bin, in the Orvane folder of the user's
 * documents folder or next to the library).
 *
 * Exit status: 0 when every sensor seen delivered what its family delivers
 * (points and frames; frames for a Zenth sensor), 1 otherwise. */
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

static int is_zenth_model(uint16_t model) { return model == 33 || model == 34 || model == 36 || model == 37; }

/* The families of the sensors seen so far. */
static int zenth_seen, point_sensor_seen;

static void print_sensors(void) {
  int32_t count = OrvaneGetSensorCount();
  int32_t i;
  for (i = 0; i < count; ++i) {
    OrvaneSensorInformation info;
    if (OrvaneGetSensorInformationByIndex((size_t)i, &info) == 0) {
      const int zenth = is_zenth_model(info.model);
      printf("  sensor %u: model %u%s, %u channels, handle 0x%016llx\n", (unsigned)info.serial_number,
             (unsigned)info.model, zenth ? " (Zenth: frames only)" : "", (unsigned)info.channel_count,
             (unsigned long long)info.handle);
      if (zenth) {
        zenth_seen = 1;
      } else {
        point_sensor_seen = 1;
      }
    }
  }
}

/* Whether what arrived is what the sensors seen deliver; says what is missing. */
static int delivered(unsigned long long points, unsigned long long frames) {
  if (!zenth_seen && !point_sensor_seen) {
    fprintf(stderr, "no sensor was seen\n");
    return 0;
  }
  if (point_sensor_seen && points == 0) {
    fprintf(stderr, "no points arrived\n");
    return 0;
  }
  if (frames == 0) {
    fprintf(stderr, "no frames arrived%s\n",
            zenth_seen ? " (a Zenth sensor makes frames only with its calibration file)" : "");
    return 0;
  }
  return 1;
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

  /* Until nothing has arrived for two seconds after the first points or
     frames (or for ten seconds when none come at all). */
  while (ok && seconds < 120) {
    unsigned long long points, frames;
    sleep_one_second();
    ++seconds;
    points = COUNTER_GET(points_seen);
    frames = COUNTER_GET(frames_seen);
    printf("%3d s: %llu points/s, %llu frames/s, %d sensor(s)\n", seconds, points - last_points,
           frames - last_frames, (int)OrvaneGetSensorCount());
    print_sensors();
    quiet_seconds = points == last_points && frames == last_frames ? quiet_seconds + 1 : 0;
    last_points = points;
    last_frames = frames;
    if (quiet_seconds >= (points + frames > 0 ? 2 : 10)) break;
  }

  /* Stop in the reverse order: after the unregistrations return, no callback
     of ours runs any more. */
  check("OrvaneUnlistenFramesEx", OrvaneUnlistenFramesEx(on_frame));
  check("OrvaneUnlistenPointsEx", OrvaneUnlistenPointsEx(on_points));
  check("OrvaneReplayUnloadAll", OrvaneReplayUnloadAll());
  check("OrvaneDeinitialize", OrvaneDeinitialize());
  printf("total: %llu points in %llu batches, %llu frames\n", COUNTER_GET(points_seen), COUNTER_GET(batches_seen),
         COUNTER_GET(frames_seen));
  return ok && delivered(COUNTER_GET(points_seen), COUNTER_GET(frames_seen)) ? 0 : 1;
}
