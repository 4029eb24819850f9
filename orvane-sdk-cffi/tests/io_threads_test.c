/* Host threads calling exports while callbacks run, as a plain C99 host: a
   registration whose user data is freed as soon as its unregistration
   returns, queries and registrations from a second thread, a callback that
   unregisters itself and one that calls a waiting export (refused, not
   deadlocked). Built with the sanitizers, a callback that outlives its
   unregistration shows up as a use after free or a race.

     io_threads_test CAPTURE */
#define _POSIX_C_SOURCE 200809L

#include <stdlib.h>
#include <string.h>
#include <velorin.h>

#include "c_host_support.h"

static counter packets = COUNTER_INIT;

static void on_packet(uint64_t handle, int64_t timestamp, const uint8_t* data, size_t size, void* user) {
  (void)handle, (void)timestamp, (void)data, (void)size, (void)user;
  counter_add(&packets, 1);
}

/* ---- user data freed right after the unregistration */

typedef struct owned {
  counter calls;
  uint64_t points;
  unsigned char payload[64];
} owned;

static void on_points_owned(uint64_t handle, int64_t timestamp, size_t n, const OrvanePointEx* points, void* user) {
  owned* o = (owned*)user;
  (void)handle, (void)timestamp, (void)points;
  /* Plain writes: the unregistration must order them before the free. */
  o->points += n;
  memset(o->payload, (int)(n & 0xFF), sizeof o->payload);
  counter_add(&o->calls, 1);
}

static int called(void* arg) { return counter_get(&((owned*)arg)->calls) > 0; }

static void* register_and_free(void* arg) {
  int round;
  (void)arg;
  for (round = 0; round < 10; ++round) {
    owned* o = (owned*)calloc(1, sizeof *o);
    pthread_mutex_init(&o->calls.mu, NULL);
    CHECK_CODE(0, OrvaneListenPointsEx(on_points_owned, o));
    REQUIRE(eventually(called, o)); /* the next rounds would wait as long */
    CHECK_CODE(0, OrvaneUnlistenPointsEx(on_points_owned));
    pthread_mutex_destroy(&o->calls.mu);
    free(o);
  }
  return NULL;
}

/* ---- queries and registrations from another host thread */

static counter frames = COUNTER_INIT;
static void on_frame(uint64_t handle, int64_t timestamp, size_t n, const OrvanePointEx* points, void* user) {
  (void)handle, (void)timestamp, (void)n, (void)points, (void)user;
  counter_add(&frames, 1);
}
static void on_info(uint64_t handle, const OrvaneSensorInformation* info, void* user) {
  (void)handle, (void)info, (void)user;
}

static void* query_and_register(void* arg) {
  int round;
  (void)arg;
  for (round = 0; round < 50; ++round) {
    OrvaneSensorInformation info;
    int32_t count = OrvaneGetSensorCount();
    CHECK(count == 0 || count == 1);
    if (OrvaneGetSensorInformationByIndex(0, &info) == 0) CHECK(info.serial_number == 40123u);
    CHECK_CODE(0, OrvaneListenSensorInfo(on_info, NULL));
    CHECK_CODE(0, OrvaneListenFramesEx(0, on_frame, NULL));
    CHECK_CODE(0, OrvaneUnlistenSensorInfo(on_info));
    CHECK_CODE(0, OrvaneUnlistenFramesEx(on_frame));
  }
  return NULL;
}

/* ---- callbacks that call exports */

static counter self_unregistered = COUNTER_INIT;
static void on_points_once(uint64_t handle, int64_t timestamp, size_t n, const OrvanePointEx* points, void* user) {
  (void)handle, (void)timestamp, (void)n, (void)points, (void)user;
  /* Its own call is running on this thread: the unregistration must not wait for it. */
  CHECK_CODE(0, OrvaneUnlistenPointsEx(on_points_once));
  counter_add(&self_unregistered, 1);
}
static int unregistered_itself(void* arg) {
  (void)arg;
  return counter_get(&self_unregistered) > 0;
}

/* The exports that wait (for the core, a frame, or a lock a host thread holds
   while it waits), each as a callback might call it; with the frame FIFO
   enabled none would fail by itself. */
static int32_t set_flags(void) { return OrvaneSetSdkControlFlags(0); }
static int32_t enable_fifo(void) { return OrvaneEnableFrameFifoEx(ORVANE_FRAMES_BY_PARITY, 2); }
static int32_t take_frame(void) {
  OrvaneFrameRecord record;
  return OrvaneFrameFifoExGet(&record, 1);
}
static int32_t peek_frame(void) { return (int32_t)OrvaneFrameFifoExPeekFrameNumPoints(1); }
static int32_t fill_arrays(void) {
  int32_t xyz[1];
  uint16_t u16[1];
  int64_t times[1];
  uint64_t handle = 0;
  OrvaneFrameArrays arrays = {xyz, xyz, xyz, u16, times, u16, u16, &handle};
  return OrvaneFrameFifoExFillArray(&arrays, 1);
}
static int32_t take_soa(void) {
  OrvaneFrameRecord record;
  int32_t xyz[1];
  uint16_t u16[1];
  int64_t times[1];
  return OrvaneFrameFifoExGetSOA(&record, xyz, xyz, xyz, u16, times, u16, u16, 1);
}
static const struct {
  const char* name;
  int32_t (*call)(void);
  int32_t refused; /* the export's failure code */
} waiting_exports[] = {
    {"OrvaneGetSensorCount", OrvaneGetSensorCount, ORVANE_ERROR_SENSOR_NOT_FOUND},
    {"OrvaneSetSdkControlFlags", set_flags, ORVANE_ERROR_GENERIC},
    {"OrvaneEnableFrameFifoEx", enable_fifo, ORVANE_ERROR_GENERIC},
    {"OrvaneFrameFifoExGet", take_frame, ORVANE_ERROR_GENERIC},
    {"OrvaneFrameFifoExPeekFrameNumPoints", peek_frame, ORVANE_ERROR_GENERIC},
    {"OrvaneFrameFifoExFillArray", fill_arrays, ORVANE_ERROR_GENERIC},
    {"OrvaneFrameFifoExGetSOA", take_soa, ORVANE_ERROR_GENERIC},
};

static counter blocking_results = COUNTER_INIT;
static void on_points_querying(uint64_t handle, int64_t timestamp, size_t n, const OrvanePointEx* points,
                               void* user) {
  size_t i;
  (void)handle, (void)timestamp, (void)n, (void)points, (void)user;
  if (counter_get(&blocking_results) > 0) return;
  /* A waiting export on a library thread is refused with its failure code. */
  for (i = 0; i < sizeof waiting_exports / sizeof *waiting_exports; ++i) {
    const int32_t code = waiting_exports[i].call();
    if (code != waiting_exports[i].refused) {
      fprintf(stderr, "%s on a library thread gave %d, not the refusal\n", waiting_exports[i].name, (int)code);
      host_failed();
    }
  }
  counter_add(&blocking_results, 1);
}
static int queried(void* arg) {
  (void)arg;
  return counter_get(&blocking_results) > 0;
}

int main(int argc, char** argv) {
  uint64_t source = 0;
  pthread_t a, b;
  if (argc != 2) {
    fprintf(stderr, "usage: io_threads_test CAPTURE\n");
    return 2;
  }
  REQUIRE_CODE(0, OrvaneInitialize());
  CHECK_CODE(0, OrvaneRegisterParser(on_packet, NULL));
  REQUIRE_CODE(0, OrvaneReplayLoadPcap(argv[1], ORVANE_PCAP_AUTO_RESTART, &source));

  pthread_create(&a, NULL, register_and_free, NULL);
  pthread_create(&b, NULL, query_and_register, NULL);
  pthread_join(a, NULL);
  pthread_join(b, NULL);

  CHECK_CODE(0, OrvaneListenPointsEx(on_points_once, NULL));
  CHECK(eventually(unregistered_itself, NULL));
  CHECK_CODE(0, OrvaneEnableFrameFifoEx(ORVANE_FRAMES_BY_PARITY, 2));
  CHECK_CODE(0, OrvaneListenPointsEx(on_points_querying, NULL));
  CHECK(eventually(queried, NULL));
  CHECK_CODE(0, OrvaneUnlistenPointsEx(on_points_querying));
  CHECK_CODE(0, OrvaneDisableFrameFifoEx());

  CHECK(counter_get(&packets) > 0);
  CHECK_CODE(0, OrvaneReplayUnloadAll());
  CHECK_CODE(0, OrvaneDeinitialize());
  return host_exit_status();
}
