/* Registrations over many cycles, as a long-running host makes them: a frame
   listener, the frame FIFO or a raw-packet callback that was given up must
   not be handed again to every sensor or source the library creates later.
   Plain C99 host program.

     listener_cycles_test CAPTURE

   CAPTURE holds one second of one sensor's traffic (make_capture). What a new
   sensor's frame stage or a new source receives is read from the DEBUG lines
   "Register Actor <id> as observer" of the log file, within the actor's span;
   a run after many cycles must show as many as a run without any. */
#define _GNU_SOURCE

#include <velorin.h>

#include "c_host_support.h"

enum { kCycles = 20 };

static void on_frame(uint64_t handle, int64_t timestamp, size_t n_points, const OrvanePointEx* points,
                     void* user) {
  (void)handle, (void)timestamp, (void)n_points, (void)points, (void)user;
}

static void fifo_cycle(void) {
  CHECK_CODE(0, OrvaneEnableFrameFifoEx(ORVANE_FRAMES_BY_PARITY, 4));
  CHECK_CODE(0, OrvaneDisableFrameFifoEx());
}

static void listener_cycle(void) {
  CHECK_CODE(0, OrvaneListenFramesEx(ORVANE_FRAMES_BY_PARITY, on_frame, NULL));
  CHECK_CODE(0, OrvaneUnlistenFramesEx(on_frame));
}

static void on_packet(uint64_t handle, int64_t timestamp, const uint8_t* data, size_t size, void* user) {
  (void)handle, (void)timestamp, (void)data, (void)size, (void)user;
}

static void parser_cycle(void) {
  CHECK_CODE(0, OrvaneRegisterParser(on_packet, NULL));
  CHECK_CODE(0, OrvaneUnregisterParser(on_packet));
}

static const struct {
  const char* name;
  void (*cycle)(void);
  const char* span; /* the label of the actor that must not get them */
} kinds[] = {
    {"frame FIFO enabled and disabled", fifo_cycle, "label=\"processor_"},
    {"frame listener registered and unregistered", listener_cycle, "label=\"processor_"},
    {"raw-packet callback registered and unregistered", parser_cycle, "label=\"file\"}: Register"},
};

static int replay_finished(void* handle) { return OrvaneReplayIsFinished(*(uint64_t*)handle) == 1; }

/* Registrations within the span `span`, counted in the log. */
static int registrations(const char* log_path, const char* span_label) {
  char line[4096];
  int n = 0;
  FILE* f = fopen(log_path, "r");
  if (f == NULL) return -1;
  while (fgets(line, sizeof line, f) != NULL) {
    const char* span = strstr(line, span_label);
    if (span != NULL && strstr(span, "Register Actor ") != NULL && strstr(span, " as observer") != NULL) ++n;
  }
  fclose(f);
  return n;
}

/* One instance: `cycles` registrations given up, then a replay that makes a
   new source and a new sensor; the registrations `span` got. */
static int run(const char* capture, const char* log_path, size_t kind, int cycles) {
  uint64_t source = 0;
  int i;
  REQUIRE_CODE(0, OrvaneInitialize());
  for (i = 0; i < cycles; ++i) kinds[kind].cycle();
  /* Paused until the speed is set, so that one source plays the capture once. */
  REQUIRE_CODE(0, OrvaneReplayLoadPcap(capture, ORVANE_PCAP_START_PAUSED, &source));
  CHECK_CODE(0, OrvaneReplaySetSpeed(source, 0));
  CHECK_CODE(0, OrvaneReplayPlay(source));
  CHECK(eventually(replay_finished, &source));
  CHECK_CODE(0, OrvaneDeinitialize()); /* flushes the log */
  return registrations(log_path, kinds[kind].span);
}

static void given_up_registrations_do_not_reach_new_actors(const char* capture, const char* log_path) {
  size_t k;
  for (k = 0; k < sizeof kinds / sizeof *kinds; ++k) {
    const int without = run(capture, log_path, k, 0);
    const int after = run(capture, log_path, k, kCycles);
    CHECK(without >= 0);
    if (after != without) {
      fprintf(stderr, "%s %d times: %d registrations in %s, %d without\n", kinds[k].name, kCycles, after,
              kinds[k].span, without);
      host_failed();
    }
  }
}

int main(int argc, char** argv) {
  char home[512], log_path[700];
  if (argc != 2) {
    fprintf(stderr, "usage: listener_cycles_test CAPTURE\n");
    return 2;
  }
  if (!host_make_temp_dir(home, sizeof home, "velorin-cycles")) return 2;
  host_setenv("HOME", home);
  host_unsetenv("XDG_CACHE_HOME");
  host_setenv("SPDLOG_LEVEL", "debug");
  snprintf(log_path, sizeof log_path, "%s/.cache/sdk/sdk.log", home);

  given_up_registrations_do_not_reach_new_actors(argv[1], log_path);

  host_remove_tree(home);
  return host_exit_status();
}
