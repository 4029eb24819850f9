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

#define MIN_FRAMES 4u /* of the nine or so that close; how many depends on when the sensor is known */
#define MAX_FRAMES 64u

static const char* capture;

typedef struct frames_seen {
  pthread_mutex_t mu;
  size_t count;
  size_t n_points[MAX_FRAMES];
} frames_seen;

static frames_seen seen = {PTHREAD_MUTEX_INITIALIZER, 0, {0}};

static void on_frame(uint64_t handle, int64_t timestamp, size_t n, const OrvanePointEx* points, void* user) {
  frames_seen* s = (frames_seen*)user;
  (void)handle, (void)timestamp, (void)points;
  pthread_mutex_lock(&s->mu);
  if (s->count < MAX_FRAMES) s->n_points[s->count] = n;
  ++s->count;
  pthread_mutex_unlock(&s->mu);
}

static int all_frames_called_back(void* unused) {
  size_t n;
  (void)unused;
  pthread_mutex_lock(&seen.mu);
  n = seen.count;
  pthread_mutex_unlock(&seen.mu);
  return n >= MIN_FRAMES;
}

static int replay_finished(void* handle) { return OrvaneReplayIsFinished(*(uint64_t*)handle) == 1; }

/* Takes every queued frame; 0 when the FIFO stays short of MIN_FRAMES. */
static int take_fifo_frames(void) {
  const double deadline = host_now() + 30.0;
  OrvaneFrameRecord record;
  while (seen.count < MIN_FRAMES && host_now() < deadline) {
    if (OrvaneFrameFifoExGet(&record, 100) != 0) continue;
    if (seen.count < MAX_FRAMES) seen.n_points[seen.count] = record.n_points;
    ++seen.count;
    CHECK_CODE(0, OrvaneFrameFifoExNext());
  }
  return seen.count >= MIN_FRAMES;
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

static void frames_follow_the_mode(const mode_case* c) {
  uint64_t handle = 0;
  size_t i;
  seen.count = 0;
  CHECK_CODE(0, OrvaneInitialize());
  if (c->fifo) {
    CHECK_CODE(0, OrvaneEnableFrameFifoEx(c->aggregation_mode, MAX_FRAMES));
  } else {
    CHECK_CODE(0, OrvaneListenFramesEx(c->aggregation_mode, on_frame, &seen));
  }
  CHECK_CODE(0, OrvaneReplayLoadPcap(capture, ORVANE_PCAP_START_PAUSED, &handle));
  CHECK_CODE(0, OrvaneReplaySetSpeed(handle, 0));
  CHECK_CODE(0, OrvaneReplayPlay(handle));
  CHECK(eventually(replay_finished, &handle));
  if (c->fifo) {
    CHECK(take_fifo_frames());
  } else {
    CHECK(eventually(all_frames_called_back, NULL));
  }
  CHECK_CODE(0, OrvaneDeinitialize());
  /* The first frame may begin before the sensor was known; the others are whole. */
  for (i = 1; i < seen.count && i < MAX_FRAMES; ++i) {
    if (seen.n_points[i] != c->points_per_frame) {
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
  if (host_failures != 0) {
    fprintf(stderr, "%d checks failed\n", host_failures);
    return 1;
  }
  return 0;
}
