/* The aggregation mode a host names when it asks for frames, through a frame
   callback or the frame FIFO: a plain C99 program that links libvelorin and
   calls exported functions only.

     frame_modes_test CAPTURE

   CAPTURE holds one second of one sensor's traffic (make_capture): 100-point
   packets every millisecond, an information packet every 100th, and a parity
   bit that flips every 100 ms of sensor time. Frames by parity hold the 99
   point packets between two flips; frames of 100000 microseconds hold the
   100 point packets of each window. */
#define _POSIX_C_SOURCE 200809L

#include <velorin.h>

#include "c_host_support.h"

/* Frames checked: whole ones of the sensor's, neither the first (which may
   begin before the sensor was known) nor one that spans the restart. */
#define MIN_FRAMES 4u
#define MAX_FRAMES 64u

static const char* capture;

typedef struct frames_seen {
  pthread_mutex_t mu;
  size_t count;
  int64_t timestamps[MAX_FRAMES];
  size_t n_points[MAX_FRAMES];
} frames_seen;

static frames_seen seen = {PTHREAD_MUTEX_INITIALIZER, 0, {0}, {0}};

static void note_frame(int64_t timestamp, size_t n) {
  pthread_mutex_lock(&seen.mu);
  if (seen.count < MAX_FRAMES) {
    seen.timestamps[seen.count] = timestamp;
    seen.n_points[seen.count] = n;
  }
  ++seen.count;
  pthread_mutex_unlock(&seen.mu);
}

static void on_frame(uint64_t handle, int64_t timestamp, size_t n, const OrvanePointEx* points, void* user) {
  (void)handle, (void)points, (void)user;
  note_frame(timestamp, n);
}

/* Frame i is checked when the frame after it begins later in the capture: one
   followed by an earlier frame ends the capture and goes on with its start. */
static int checked(size_t i) { return i > 0 && seen.timestamps[i + 1] > seen.timestamps[i]; }

static size_t frames_checked(void) {
  size_t i, n = 0, kept;
  pthread_mutex_lock(&seen.mu);
  kept = seen.count < MAX_FRAMES ? seen.count : MAX_FRAMES;
  for (i = 0; i + 1 < kept; ++i) n += (size_t)checked(i);
  pthread_mutex_unlock(&seen.mu);
  return n;
}

static int enough_frames_called_back(void* unused) {
  (void)unused;
  return frames_checked() >= MIN_FRAMES;
}

/* Takes queued frames until enough can be checked; 0 when they do not come. */
static int take_fifo_frames(void) {
  const double deadline = host_now() + 30.0;
  OrvaneFrameRecord record;
  while (frames_checked() < MIN_FRAMES) {
    if (host_now() > deadline) return 0;
    if (OrvaneFrameFifoExGet(&record, 100) != 0) continue;
    note_frame(record.timestamp, record.n_points);
    CHECK_CODE(0, OrvaneFrameFifoExNext());
  }
  return 1;
}

typedef struct mode_case {
  const char* name;
  int fifo; /* 1: the frame FIFO, 0: a frame callback */
  int32_t aggregation_mode;
  size_t points_per_frame;
} mode_case;

static const mode_case cases[] = {
    {"callback by parity", 0, 0, 9900},
    {"callback by 100000 us", 0, 100000, 10000},
    {"fifo by parity", 1, 0, 9900},
    {"fifo by 100000 us", 1, 100000, 10000},
};

/* The capture replays at its own pace and over and over, until enough frames
   came: how many a single pass gives depends on when the sensor becomes
   known, and at its own pace no frame is dropped from a full FIFO. */
static void frames_follow_the_mode(const mode_case* c) {
  uint64_t handle = 0;
  size_t i, kept;
  seen.count = 0;
  REQUIRE_CODE(0, OrvaneInitialize());
  if (c->fifo) {
    REQUIRE_CODE(0, OrvaneEnableFrameFifoEx(c->aggregation_mode, MAX_FRAMES));
  } else {
    REQUIRE_CODE(0, OrvaneListenFramesEx(c->aggregation_mode, on_frame, NULL));
  }
  REQUIRE_CODE(0, OrvaneReplayLoadPcap(capture, ORVANE_PCAP_AUTO_RESTART, &handle));
  if (c->fifo) {
    REQUIRE(take_fifo_frames());
  } else {
    REQUIRE(eventually(enough_frames_called_back, NULL));
  }
  CHECK_CODE(0, OrvaneReplayUnloadPcap(handle));
  CHECK_CODE(0, OrvaneDeinitialize());
  kept = seen.count < MAX_FRAMES ? seen.count : MAX_FRAMES;
  for (i = 0; i + 1 < kept; ++i) {
    if (checked(i) && seen.n_points[i] != c->points_per_frame) {
      fprintf(stderr, "%s: frame %u has %u points, expected %u\n", c->name, (unsigned)i, (unsigned)seen.n_points[i],
              (unsigned)c->points_per_frame);
      host_failed();
    }
  }
}

int main(int argc, char** argv) {
  size_t i;
  if (argc != 2) {
    fprintf(stderr, "usage: frame_modes_test CAPTURE\n");
    return 2;
  }
  capture = argv[1];
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) frames_follow_the_mode(&cases[i]);
  return host_exit_status();
}
