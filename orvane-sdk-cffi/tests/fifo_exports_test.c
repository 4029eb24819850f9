/* The frame FIFO as a host uses it: a plain C99 program that links libvelorin
   and calls exported functions only.

     fifo_exports_test CAPTURE

   CAPTURE holds one second of one sensor's traffic (make_capture). */
#define _POSIX_C_SOURCE 200809L

#include <stdlib.h>
#include <string.h>
#include <velorin.h>

#include "c_host_support.h"

#define POINTS_PER_FRAME 9900u /* 99 point packets between information packets */
#define CAPTURE_LENGTH_US 999000

static const char* capture;

static int fifo_full(void* unused) {
  (void)unused;
  return OrvaneFrameFifoExFull() == 1;
}
static void never_registered(uint64_t handle, int64_t timestamp, size_t n, const OrvanePointEx* points, void* user) {
  (void)handle, (void)timestamp, (void)n, (void)points, (void)user;
}

static void refused_without_instance(void) {
  OrvaneFrameRecord record;
  int32_t x;
  OrvaneFrameArrays arrays;
  memset(&arrays, 0, sizeof arrays);
  CHECK_CODE(-8, OrvaneFrameFifoExGet(NULL, 0));
  CHECK_CODE(-8, OrvaneFrameFifoExFillArray(NULL, 0));
  CHECK_CODE(-8, OrvaneFrameFifoExFillArray(&arrays, 0));
  CHECK_CODE(-8, OrvaneFrameFifoExGetSOA(&record, &x, &x, &x, NULL, NULL, NULL, NULL, 0));
  CHECK_CODE(-10, OrvaneFrameFifoExGet(&record, 0));
  CHECK_CODE(-10, OrvaneEnableFrameFifoEx(0, 3));
  CHECK_CODE(-10, OrvaneDisableFrameFifoEx());
  CHECK_CODE(-10, OrvaneFrameFifoExNext());
  CHECK_CODE(-10, OrvaneFrameFifoExEmpty());
  CHECK_CODE(-10, OrvaneFrameFifoExSize());
  CHECK_CODE(-10, OrvaneFrameFifoExFull());
  CHECK(OrvaneFrameFifoExPeekFrameNumPoints(0) == -10);
}

static void refused_while_disabled(void) {
  OrvaneFrameRecord record;
  CHECK_CODE(-8, OrvaneEnableFrameFifoEx(0, 0)); /* a queue of no frames could never hand one out */
  CHECK_CODE(-1, OrvaneEnableFrameFifoEx(5, 3));
  CHECK_CODE(-19, OrvaneDisableFrameFifoEx());
  CHECK_CODE(-19, OrvaneFrameFifoExGet(&record, 1));
  CHECK_CODE(-19, OrvaneFrameFifoExNext());
  CHECK_CODE(-19, OrvaneFrameFifoExEmpty());
  CHECK_CODE(-19, OrvaneFrameFifoExSize());
  CHECK_CODE(-19, OrvaneFrameFifoExFull());
  CHECK(OrvaneFrameFifoExPeekFrameNumPoints(1) == -19);
}

typedef struct columns {
  int32_t x[POINTS_PER_FRAME], y[POINTS_PER_FRAME], z[POINTS_PER_FRAME];
  uint16_t reflectivity[POINTS_PER_FRAME], flags[POINTS_PER_FRAME], channel_ids[POINTS_PER_FRAME];
  int64_t timestamps[POINTS_PER_FRAME];
  uint64_t handle;
} columns;

/* The copied columns match the record's points, and timestamp i is the frame's
   timestamp plus the deltas of points 0 to i. */
static void check_columns(const OrvaneFrameRecord* record, const columns* c) {
  int64_t t = record->timestamp;
  size_t i;
  for (i = 0; i < record->n_points; ++i) {
    const OrvanePointEx* p = &record->points[i];
    t += p->time_delta;
    if (c->x[i] != p->x || c->y[i] != p->y || c->z[i] != p->z || c->reflectivity[i] != p->reflectivity ||
        c->flags[i] != p->flags || c->channel_ids[i] != p->channel_id || c->timestamps[i] != t) {
      fprintf(stderr, "point %zu copied wrongly\n", i);
      host_failed();
      return;
    }
  }
}

/* Frame b came after frame a: later in the capture, or from its start again
   after a restart, which goes back by more than half the capture. */
static int follows(const OrvaneFrameRecord* a, const OrvaneFrameRecord* b) {
  return b->timestamp > a->timestamp || a->timestamp - b->timestamp > CAPTURE_LENGTH_US / 2;
}

/* Capacity 3 and a replay without a take: the newest three frames remain. */
static void keeps_the_newest_frames(void) {
  OrvaneFrameRecord first, again, second;
  OrvaneFrameArrays arrays;
  static columns soa, filled;
  uint64_t handle = 0;
  int64_t n;

  CHECK_CODE(0, OrvaneEnableFrameFifoEx(0, 3));
  CHECK_CODE(-18, OrvaneEnableFrameFifoEx(0, 3));
  CHECK_CODE(3, OrvaneFrameFifoExSize());
  CHECK_CODE(1, OrvaneFrameFifoExEmpty());
  CHECK_CODE(-18, OrvaneFrameFifoExNext());
  CHECK_CODE(-20, OrvaneFrameFifoExGet(&first, 1));
  CHECK(OrvaneFrameFifoExPeekFrameNumPoints(1) == -20);
  CHECK_CODE(-18, OrvaneFrameFifoExNext()); /* a time-out acquires nothing */

  /* Over and over until three frames are queued: how many one pass gives
     depends on when the sensor becomes known. Frames still on their way may
     follow the unload. */
  REQUIRE_CODE(0, OrvaneReplayLoadPcap(capture, ORVANE_PCAP_START_PAUSED | ORVANE_PCAP_AUTO_RESTART, &handle));
  REQUIRE_CODE(0, OrvaneReplaySetSpeed(handle, 0));
  REQUIRE_CODE(0, OrvaneReplayPlay(handle));
  REQUIRE(eventually(fifo_full, NULL));
  REQUIRE_CODE(0, OrvaneReplayUnloadPcap(handle));
  CHECK_CODE(0, OrvaneFrameFifoExEmpty());
  CHECK_CODE(3, OrvaneFrameFifoExSize());

  /* Repeated takes give the same frame. */
  CHECK_CODE(0, OrvaneFrameFifoExGet(&first, -1));
  CHECK_CODE(0, OrvaneFrameFifoExGet(&again, 0));
  CHECK(first.points == again.points && first.timestamp == again.timestamp);
  /* The sensor's first frame may begin before it was known; later ones are whole. */
  CHECK(first.n_points > 0 && first.n_points <= POINTS_PER_FRAME);
  n = OrvaneFrameFifoExPeekFrameNumPoints(0xFFFFFFFFu);
  CHECK(n == (int64_t)first.n_points);
  memset(&again, 0, sizeof again); /* GetSOA fills the record itself */
  CHECK_CODE(0, OrvaneFrameFifoExGetSOA(&again, soa.x, soa.y, soa.z, soa.reflectivity, soa.timestamps, soa.flags,
                                        soa.channel_ids, 0));
  CHECK(again.points == first.points && again.handle == first.handle);
  CHECK(again.timestamp == first.timestamp && again.n_points == first.n_points);
  check_columns(&first, &soa);
  arrays.x = filled.x, arrays.y = filled.y, arrays.z = filled.z, arrays.reflectivity = filled.reflectivity;
  arrays.timestamps = filled.timestamps, arrays.flags = filled.flags, arrays.channel_ids = filled.channel_ids;
  arrays.handle = &filled.handle;
  CHECK_CODE(0, OrvaneFrameFifoExFillArray(&arrays, 0));
  CHECK(filled.handle == first.handle);
  check_columns(&first, &filled);

  /* Disable is refused while a frame is taken; the queue survives a disable. */
  CHECK_CODE(-19, OrvaneDisableFrameFifoEx());
  CHECK_CODE(0, OrvaneFrameFifoExNext());
  CHECK_CODE(-18, OrvaneFrameFifoExNext());
  CHECK_CODE(0, OrvaneDisableFrameFifoEx());
  CHECK_CODE(-19, OrvaneFrameFifoExGet(&second, 1));
  CHECK_CODE(0, OrvaneEnableFrameFifoEx(100000, 1));
  CHECK_CODE(1, OrvaneFrameFifoExSize());
  /* The frames queued before come out first, oldest first. */
  CHECK_CODE(0, OrvaneFrameFifoExGet(&second, -1));
  CHECK(follows(&first, &second));
  CHECK(second.n_points == POINTS_PER_FRAME);
  CHECK_CODE(0, OrvaneFrameFifoExNext());
  CHECK_CODE(0, OrvaneFrameFifoExGet(&again, -1));
  CHECK(follows(&second, &again));
  CHECK(second.timestamp > first.timestamp || again.timestamp > second.timestamp); /* one restart at most */
  CHECK_CODE(0, OrvaneFrameFifoExNext());
  (void)OrvaneUnlistenFramesEx(never_registered);
  CHECK_CODE(-18, OrvaneEnableFrameFifoEx(0, 2)); /* unlistening never disables the FIFO */
  /* Frames that arrived after the queue was full are still there. */
  while (OrvaneFrameFifoExGet(&again, 1) == 0) CHECK_CODE(0, OrvaneFrameFifoExNext());
  CHECK_CODE(1, OrvaneFrameFifoExEmpty());
}

/* A host holds a taken frame and calls the library meanwhile. The replay
   behind the queue soon waits for the release, and a call that needs that
   replay or anything behind it would wait for ever. */
static void calls_while_holding_a_frame(void) {
  OrvaneFrameRecord record;
  uint64_t handle = 0;
  int i;
  REQUIRE_CODE(0, OrvaneDisableFrameFifoEx());
  REQUIRE_CODE(0, OrvaneEnableFrameFifoEx(0, 1));
  REQUIRE_CODE(0, OrvaneReplayLoadPcap(capture, ORVANE_PCAP_START_PAUSED | ORVANE_PCAP_AUTO_RESTART, &handle));
  REQUIRE_CODE(0, OrvaneReplaySetSpeed(handle, 0));
  REQUIRE_CODE(0, OrvaneReplayPlay(handle));
  REQUIRE_CODE(0, OrvaneFrameFifoExGet(&record, 0));
  for (i = 0; i < 50; ++i) {
    CHECK_CODE(0, OrvaneReplaySetSpeed(handle, 0));
    CHECK_CODE(0, OrvaneReplayIsPaused(handle));
    CHECK(OrvaneGetSensorCount() >= 0);
  }
  CHECK_CODE(0, OrvaneFrameFifoExNext());
  REQUIRE_CODE(0, OrvaneReplayUnloadPcap(handle));
  while (OrvaneFrameFifoExGet(&record, 1) == 0) CHECK_CODE(0, OrvaneFrameFifoExNext());
}

/* A take blocked without a time-out ends with -10 when the library goes away. */
typedef struct blocked_take {
  pthread_t thread;
  int32_t code;
} blocked_take;

static void* take_without_limit(void* arg) {
  blocked_take* t = (blocked_take*)arg;
  OrvaneFrameRecord record;
  t->code = OrvaneFrameFifoExGet(&record, 0);
  return NULL;
}

int main(int argc, char** argv) {
  blocked_take takes[2];
  int i;
  if (argc != 2) {
    fprintf(stderr, "usage: fifo_exports_test CAPTURE\n");
    return 2;
  }
  capture = argv[1];
  refused_without_instance();
  REQUIRE_CODE(0, OrvaneInitialize());
  refused_while_disabled();
  keeps_the_newest_frames();
  calls_while_holding_a_frame();

  /* Frames of the replay may still be on their way; a fresh instance without
     sources gets none, so the takes below stay blocked until it goes away. */
  CHECK_CODE(0, OrvaneDeinitialize());
  REQUIRE_CODE(0, OrvaneInitialize());
  REQUIRE_CODE(0, OrvaneEnableFrameFifoEx(0, 3));
  for (i = 0; i < 2; ++i) {
    takes[i].code = 1;
    REQUIRE(pthread_create(&takes[i].thread, NULL, take_without_limit, &takes[i]) == 0);
  }
  REQUIRE_CODE(0, OrvaneDeinitialize());
  for (i = 0; i < 2; ++i) {
    pthread_join(takes[i].thread, NULL);
    CHECK_CODE(-10, takes[i].code);
  }
  refused_without_instance();
  return host_exit_status();
}
