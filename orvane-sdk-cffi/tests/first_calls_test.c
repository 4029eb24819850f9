/* Host threads whose first calls into the library come at the same moment:
   before it is started, and again as soon as it is, half of them loading one
   capture and half another, and all registering for points. Everything the
   library makes on first use is then made while several threads reach it,
   which a thread checker reports unless it is made once, under a guard it
   sees; and loads that race must neither make a path's source twice nor
   lose one another's.

     first_calls_test CAPTURE OTHER_CAPTURE */
#define _POSIX_C_SOURCE 200809L

#include <string.h>
#include <velorin.h>

#include "c_host_support.h"

#define THREADS 8

static pthread_barrier_t start_line;
static const char* captures[2];

typedef struct host_thread {
  pthread_t thread;
  int32_t version;
  uint64_t source;
  counter points;
} host_thread;

static host_thread threads[THREADS];

static void on_points(uint64_t handle, int64_t timestamp, size_t n, const OrvanePointEx* points, void* user) {
  (void)handle, (void)timestamp, (void)points;
  counter_add(&((host_thread*)user)->points, n);
}

static int got_points(void* arg) { return counter_get(&((host_thread*)arg)->points) > 0; }

/* Every thread waits at the line, so that their calls start together. */
static void run_all(void* (*body)(void*)) {
  int i;
  for (i = 0; i < THREADS; ++i) pthread_create(&threads[i].thread, NULL, body, &threads[i]);
  for (i = 0; i < THREADS; ++i) pthread_join(threads[i].thread, NULL);
}

static void* before_start(void* arg) {
  host_thread* self = (host_thread*)arg;
  pthread_barrier_wait(&start_line);
  CHECK_CODE(0, OrvaneIsInitialized());
  self->version = OrvaneGetSdkVersion();
  CHECK(strcmp(OrvaneGetErrorCodeName(ORVANE_ERROR_FILE_IO), "ORVANE_ERROR_FILE_IO") == 0);
  CHECK_CODE(ORVANE_ERROR_NOT_INITIALIZED, OrvaneGetSensorCount());
  CHECK_CODE(ORVANE_ERROR_NOT_INITIALIZED, OrvaneListenPointsEx(on_points, self));
  CHECK(OrvaneGetSdkControlFlags() == 0);
  return NULL;
}

static void* once_started(void* arg) {
  host_thread* self = (host_thread*)arg;
  const char* capture = captures[(self - threads) % 2];
  pthread_barrier_wait(&start_line);
  REQUIRE_CODE(0, OrvaneReplayLoadPcap(capture, ORVANE_PCAP_AUTO_RESTART, &self->source));
  CHECK_CODE(0, OrvaneListenPointsEx(on_points, self));
  CHECK(OrvaneGetSensorCount() >= 0);
  CHECK(OrvaneGetSdkControlFlags() == 0x12);
  /* Every registration of the shared callback delivers to its own user. */
  CHECK(eventually(got_points, self));
  return NULL;
}

int main(int argc, char** argv) {
  int i;
  if (argc != 3) {
    fprintf(stderr, "usage: first_calls_test CAPTURE OTHER_CAPTURE\n");
    return 2;
  }
  captures[0] = argv[1];
  captures[1] = argv[2];
  for (i = 0; i < THREADS; ++i) pthread_mutex_init(&threads[i].points.mu, NULL);
  pthread_barrier_init(&start_line, NULL, THREADS);

  run_all(before_start);
  for (i = 1; i < THREADS; ++i) CHECK(threads[i].version == threads[0].version);

  REQUIRE_CODE(0, OrvaneInitialize());
  run_all(once_started);
  /* Each path has one source, whichever thread loaded it, and both still
     replay (a replay that restarts at its end never finishes). */
  CHECK(threads[0].source != threads[1].source);
  for (i = 2; i < THREADS; ++i) CHECK(threads[i].source == threads[i % 2].source);
  CHECK_CODE(0, OrvaneReplayIsFinished(threads[0].source));
  CHECK_CODE(0, OrvaneReplayIsFinished(threads[1].source));

  CHECK_CODE(0, OrvaneUnlistenPointsEx(on_points));
  CHECK_CODE(0, OrvaneReplayUnloadAll());
  CHECK_CODE(0, OrvaneDeinitialize());

  pthread_barrier_destroy(&start_line);
  for (i = 0; i < THREADS; ++i) pthread_mutex_destroy(&threads[i].points.mu);
  return host_exit_status();
}
