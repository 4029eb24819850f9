/* What a host may rely on beyond single calls, as a plain C99 program that
   links libvelorin and calls exported functions only:
   - a replay that has ended keeps its handle for the settings and the unload
     when a speed change starts it again;
   - the runtime has no more worker threads than the CPUs the process may use.

     host_contract_test CAPTURE

   CAPTURE holds one second of one sensor's traffic (make_capture). */
#define _GNU_SOURCE

#include <velorin.h>

#include "c_host_support.h"

#ifdef __linux__
#include <sched.h>

#include "worker_threads.h"
#endif

static const char* capture;

/* ---- settings of a replay that has ended */

static int replay_finished(void* handle) { return OrvaneReplayIsFinished(*(uint64_t*)handle) == 1; }

static void an_ended_replay_keeps_its_handle_for_settings_and_unload(void) {
  uint64_t source = 0;
  REQUIRE_CODE(0, OrvaneInitialize());
  REQUIRE_CODE(0, OrvaneReplayLoadPcap(capture, 0, &source));
  CHECK_CODE(0, OrvaneReplaySetSpeed(source, 0)); /* without pacing: over at once */
  CHECK(eventually(replay_finished, &source));

  /* The update starts the ended replay again, at its pace: a second long. */
  CHECK_CODE(0, OrvaneReplaySetSpeed(source, 100));
  CHECK_CODE(100, OrvaneReplayGetSpeed(source));
  CHECK_CODE(0, OrvaneReplaySetAutoReplay(source, 0));
  CHECK_CODE(0, OrvaneReplayUnloadPcap(source));
  CHECK_CODE(0, OrvaneDeinitialize());
}

/* ---- worker threads and the CPUs the process may use */

#ifdef __linux__
static void workers_follow_the_cpus_the_process_may_use(void) {
  static const int allowed[] = {1, 2};
  cpu_set_t all, some;
  size_t k;
  int cpu, taken;
  if (sched_getaffinity(0, sizeof all, &all) != 0 || CPU_COUNT(&all) < 3) {
    printf("skipped: needs at least 3 usable CPUs\n");
    return;
  }
  for (k = 0; k < sizeof allowed / sizeof *allowed; ++k) {
    CPU_ZERO(&some);
    for (cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < allowed[k]; ++cpu) {
      if (CPU_ISSET(cpu, &all)) CPU_SET(cpu, &some), ++taken;
    }
    CHECK(sched_setaffinity(0, sizeof some, &some) == 0);
    CHECK_CODE(0, OrvaneInitialize());
    {
      const int workers = worker_threads();
      if (workers != allowed[k]) {
        fprintf(stderr, "%d usable CPUs: %d worker threads\n", allowed[k], workers);
        host_failed();
      }
    }
    CHECK_CODE(0, OrvaneDeinitialize());
  }
  CHECK(sched_setaffinity(0, sizeof all, &all) == 0);
}
#endif

int main(int argc, char** argv) {
  char home[512];
  if (argc != 2) {
    fprintf(stderr, "usage: host_contract_test CAPTURE\n");
    return 2;
  }
  capture = argv[1];
  /* The log file goes to a directory of this run. */
  if (!host_make_temp_dir(home, sizeof home, "velorin-contract")) return 2;
  host_setenv("HOME", home);
  host_unsetenv("XDG_CACHE_HOME");

  an_ended_replay_keeps_its_handle_for_settings_and_unload();
#ifdef __linux__
  workers_follow_the_cpus_the_process_may_use();
#endif
  host_remove_tree(home);
  return host_exit_status();
}
