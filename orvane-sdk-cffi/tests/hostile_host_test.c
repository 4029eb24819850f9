/* What a careless or hostile host does at the boundary: threads that enable
   the frame FIFO at the same moment, a deinitialization while many threads
   call on or while a callback keeps receiving, and a path with a line break.
   Plain C99 host program.

     hostile_host_test CAPTURE

   A deinitialization that does not return ends the program through the
   watchdog, so that a hang fails the test instead of holding it. */
#define _POSIX_C_SOURCE 200809L

#include <velorin.h>

#include "c_host_support.h"

enum { kWatchSeconds = 60 };

/* ---- threads that enable the frame FIFO at the same moment */

enum { kEnablers = 4, kEnableRounds = 100 };

static pthread_barrier_t enable_line;
static int32_t enable_codes[kEnablers];

static void* enable_fifo(void* arg) {
  const size_t i = (size_t)(uintptr_t)arg;
  pthread_barrier_wait(&enable_line);
  enable_codes[i] = OrvaneEnableFrameFifoEx(ORVANE_FRAMES_BY_PARITY, 4);
  return NULL;
}

/* Exactly one of the enables succeeds, the others find the FIFO enabled; two
   successes would mean two feeders that queue every frame twice. */
static void one_fifo_for_enables_at_once(void) {
  pthread_t threads[kEnablers];
  int round, doubled = 0;
  size_t i;
  pthread_barrier_init(&enable_line, NULL, kEnablers);
  CHECK_CODE(0, OrvaneInitialize());
  for (round = 0; round < kEnableRounds; ++round) {
    int enabled = 0;
    for (i = 0; i < kEnablers; ++i) pthread_create(&threads[i], NULL, enable_fifo, (void*)(uintptr_t)i);
    for (i = 0; i < kEnablers; ++i) pthread_join(threads[i], NULL);
    for (i = 0; i < kEnablers; ++i) {
      if (enable_codes[i] == 0) {
        ++enabled;
      } else {
        CHECK_CODE(ORVANE_ERROR_INVALID_STATE, enable_codes[i]);
      }
    }
    if (enabled != 1) ++doubled;
    CHECK_CODE(0, OrvaneDisableFrameFifoEx());
  }
  if (doubled != 0) {
    fprintf(stderr, "%d of %d rounds of %d enables at once did not enable exactly once\n", doubled,
            (int)kEnableRounds, (int)kEnablers);
    host_failed();
  }
  CHECK_CODE(0, OrvaneDeinitialize());
  pthread_barrier_destroy(&enable_line);
}

/* ---- a deinitialization while many threads call cheap exports in a loop */

/* More callers than cores, in a loop of little more than the calls:
   were a call that finds no instance counted among those that hold it, the
   count would almost never read 0 and deinitialization would wait for ever. */
enum { kCallers = 32, kFifoFrames = 3 };

static counter callers_started = COUNTER_INIT;
static counter callers_stop = COUNTER_INIT;

static void* call_on(void* arg) {
  unsigned n = 0;
  (void)arg;
  for (;;) {
    const uint32_t flags = OrvaneGetSdkControlFlags();
    const int32_t size = OrvaneFrameFifoExSize();
    CHECK(flags == 0x12 || flags == 0);
    CHECK(size == kFifoFrames || size == ORVANE_ERROR_NOT_INITIALIZED);
    if (n++ == 0) counter_add(&callers_started, 1);
    if (n % 4096 == 0 && counter_get(&callers_stop) != 0) return NULL;
  }
}

static int callers_running(void* arg) { return counter_get(&callers_started) == *(const uint64_t*)arg; }

static void deinitialize_while_threads_call_on(void) {
  const uint64_t all = kCallers;
  pthread_t threads[kCallers];
  size_t i;
  CHECK_CODE(0, OrvaneInitialize());
  CHECK_CODE(0, OrvaneEnableFrameFifoEx(ORVANE_FRAMES_BY_PARITY, kFifoFrames));
  for (i = 0; i < kCallers; ++i) pthread_create(&threads[i], NULL, call_on, NULL);
  CHECK(eventually(callers_running, (void*)&all));
  host_watch("OrvaneDeinitialize while threads call on", kWatchSeconds);
  CHECK_CODE(0, OrvaneDeinitialize());
  host_unwatch();
  counter_add(&callers_stop, 1);
  for (i = 0; i < kCallers; ++i) pthread_join(threads[i], NULL);
  CHECK_CODE(ORVANE_ERROR_NOT_INITIALIZED, OrvaneFrameFifoExSize());
}

/* ---- a deinitialization while a callback keeps receiving points */

typedef struct gated_calls {
  pthread_mutex_t mu;
  pthread_cond_t cv;
  int calls;
  int first_ended;
} gated_calls;

static int instance_gone(void* arg) {
  (void)arg;
  return OrvaneIsInitialized() == 0;
}

/* The first call lasts until deinitialization has emptied the library's slot,
   which it does first of all. A registration makes one call at a time, so
   every later call starts after deinitialization began. */
static void on_points_gated(uint64_t handle, int64_t timestamp, size_t n, const OrvanePointEx* points, void* user) {
  gated_calls* g = (gated_calls*)user;
  int call;
  (void)handle, (void)timestamp, (void)n, (void)points;
  pthread_mutex_lock(&g->mu);
  call = ++g->calls;
  pthread_cond_broadcast(&g->cv);
  pthread_mutex_unlock(&g->mu);
  if (call != 1) return;
  CHECK(eventually(instance_gone, NULL));
  pthread_mutex_lock(&g->mu);
  g->first_ended = 1;
  pthread_mutex_unlock(&g->mu);
}

static void deinitialize_starts_no_callback_call(const char* capture) {
  gated_calls g;
  uint64_t source = 0;
  pthread_mutex_init(&g.mu, NULL);
  pthread_cond_init(&g.cv, NULL);
  g.calls = 0;
  g.first_ended = 0;
  CHECK_CODE(0, OrvaneInitialize());
  CHECK_CODE(0, OrvaneListenPointsEx(on_points_gated, &g));
  /* Unpaced and endless: the callback's queue stays full while it waits. */
  REQUIRE_CODE(0, OrvaneReplayLoadPcap(capture, ORVANE_PCAP_AUTO_RESTART | ORVANE_PCAP_START_PAUSED, &source));
  CHECK_CODE(0, OrvaneReplaySetSpeed(source, 0));
  CHECK_CODE(0, OrvaneReplayPlay(source));
  pthread_mutex_lock(&g.mu);
  while (g.calls == 0) pthread_cond_wait(&g.cv, &g.mu);
  pthread_mutex_unlock(&g.mu);

  host_watch("OrvaneDeinitialize while a callback receives", kWatchSeconds);
  CHECK_CODE(0, OrvaneDeinitialize());
  host_unwatch();
  pthread_mutex_lock(&g.mu);
  /* The call in flight has finished before deinitialization returned. */
  CHECK(g.first_ended == 1);
  if (g.calls != 1) {
    fprintf(stderr, "%d callback calls started after deinitialization began\n", g.calls - 1);
    host_failed();
  }
  pthread_mutex_unlock(&g.mu);
  pthread_mutex_destroy(&g.mu);
  pthread_cond_destroy(&g.cv);
}

/* ---- a path with a line break: each record stays one line of the log (the
   log file lies under the user's profile on Windows: Linux only) */

#ifndef _WIN32

static void outside_texts_stay_in_their_line(const char* log_path) {
  static const char path[] = "/nonexistent\n2026-01-01 00:00:00.000000 ERROR forged\r\x1b[2Jcapture.pcap";
  char line[4096];
  int lines = 0, escaped = 0;
  uint64_t handle = 0;
  FILE* f;
  CHECK_CODE(0, OrvaneInitialize());
  CHECK_CODE(ORVANE_ERROR_FILE_IO, OrvaneReplayLoadPcap(path, 0, &handle));
  CHECK_CODE(0, OrvaneDeinitialize()); /* flushes the log */
  f = fopen(log_path, "r");
  CHECK(f != NULL);
  if (f == NULL) return;
  while (fgets(line, sizeof line, f) != NULL) {
    ++lines;
    CHECK(strncmp(line, "2026-01-01", 10) != 0);
    CHECK(strchr(line, '\r') == NULL && strchr(line, '\x1b') == NULL);
    if (strstr(line, "/nonexistent\\n2026-01-01 00:00:00.000000 ERROR forged\\r\\u{1b}[2Jcapture.pcap") != NULL) {
      ++escaped;
    }
  }
  fclose(f);
  CHECK(lines > 0);
  CHECK(escaped >= 1);
}
#endif

int main(int argc, char** argv) {
  char home[512], log_path[700];
  if (argc != 2) {
    fprintf(stderr, "usage: hostile_host_test CAPTURE\n");
    return 2;
  }
  if (!host_make_temp_dir(home, sizeof home, "velorin-hostile")) return 2;
  host_setenv("HOME", home);
  host_unsetenv("XDG_CACHE_HOME");
  host_unsetenv("SPDLOG_LEVEL");
  snprintf(log_path, sizeof log_path, "%s/.cache/sdk/sdk.log", home);

  one_fifo_for_enables_at_once();
  deinitialize_while_threads_call_on();
  deinitialize_starts_no_callback_call(argv[1]);
#ifdef _WIN32
  (void)log_path;
#else
  outside_texts_stay_in_their_line(log_path);
#endif

  host_remove_tree(home);
  return host_exit_status();
}
