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
#include <ctype.h>
#include <dirent.h>
#include <sched.h>
#endif

static const char* capture;

/* ---- settings of a replay that has ended */

static int replay_finished(void* handle) { return OrvaneReplayIsFinished(*(uint64_t*)handle) == 1; }

static void an_ended_replay_keeps_its_handle_for_settings_and_unload(void) {
  uint64_t source = 0;
  CHECK_CODE(0, OrvaneInitialize());
  CHECK_CODE(0, OrvaneReplayLoadPcap(capture, 0, &source));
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
/* The runtime's worker threads: "orvane-rt", or "orvane-rt-" and a number
   when there are several. Its blocking threads ("orvane-rt-blk") come and go
   with the work given to them and are not counted. */
static int is_worker_name(const char* name) {
  static const char stem[] = "orvane-rt";
  const char* rest;
  if (strncmp(name, stem, sizeof stem - 1) != 0) return 0;
  rest = name + sizeof stem - 1;
  if (*rest == '\n' || *rest == '\0') return 1;
  if (*rest++ != '-' || !isdigit((unsigned char)*rest)) return 0;
  while (isdigit((unsigned char)*rest)) ++rest;
  return *rest == '\n' || *rest == '\0';
}

static int worker_threads(void) {
  DIR* tasks = opendir("/proc/self/task");
  struct dirent* e;
  int n = 0;
  if (tasks == NULL) return -1;
  while ((e = readdir(tasks)) != NULL) {
    char path[300], name[64];
    FILE* f;
    if (e->d_name[0] == '.') continue;
    snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
    f = fopen(path, "r");
    if (f == NULL) continue;
    if (fgets(name, sizeof name, f) != NULL && is_worker_name(name)) ++n;
    fclose(f);
  }
  closedir(tasks);
  return n;
}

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
  if (host_failures != 0) {
    fprintf(stderr, "%d checks failed\n", host_failures);
    return 1;
  }
  return 0;
}
