/* The library when the system will not start its threads, through a limit on
   the number of processes of a user. That limit binds neither root nor its
   capabilities: the program starts as root and becomes a user that runs
   nothing else (it is skipped otherwise).
   - OrvaneInitialize returns -1 and logs the system's reason; the library
     stays stopped, and a later start, with threads allowed, succeeds.
   - A first capture or network reception, whose source threads are refused,
     fails with the reason in the log; the library goes on, and the same
     capture loaded once threads are allowed again replays.

     threads_refused_test CAPTURE */
#define _GNU_SOURCE /* CPU_COUNT */

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#include <velorin.h>

#include "c_host_support.h"

/* A user nothing else runs as, not even another test: the limit counts
   every process and thread of the user. */
#define IDLE_USER 64998

static struct rlimit allowed;
static char log_path[700];

/* Threads of this process: with the limit at this number, none more starts. */
static rlim_t own_threads(void) {
  rlim_t n = 0;
  struct dirent* e;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == NULL) return 0;
  while ((e = readdir(tasks)) != NULL) n += e->d_name[0] != '.';
  closedir(tasks);
  return n;
}

static int limit_threads(rlim_t n) {
  struct rlimit limit = allowed;
  limit.rlim_cur = n;
  return setrlimit(RLIMIT_NPROC, &limit) == 0;
}

/* Whether a line of the log holds every one of `texts`; the line found is printed. */
static int logged(const char* const* texts, size_t n) {
  char line[2048];
  int found = 0;
  FILE* f = fopen(log_path, "r");
  if (f == NULL) return 0;
  while (!found && fgets(line, sizeof line, f) != NULL) {
    size_t i;
    found = 1;
    for (i = 0; i < n; ++i) found = found && strstr(line, texts[i]) != NULL;
    if (found) fputs(line, stdout);
  }
  fclose(f);
  return found;
}

#define LOGGED(...)                                                \
  do {                                                             \
    static const char* const texts_[] = {__VA_ARGS__};             \
    CHECK(logged(texts_, sizeof texts_ / sizeof *texts_));         \
  } while (0)

static counter points = COUNTER_INIT;

static void on_points(uint64_t handle, int64_t timestamp, size_t n, const OrvanePointEx* p, void* user) {
  (void)handle, (void)timestamp, (void)p, (void)user;
  counter_add(&points, n);
}

static int got_points(void* arg) {
  (void)arg;
  return counter_get(&points) > 0;
}

/* This process, the log writer and one runtime worker: the next is refused. */
static void start_refused(void) {
  CHECK(limit_threads(3));
  CHECK_CODE(ORVANE_ERROR_GENERIC, OrvaneInitialize());
  CHECK_CODE(0, OrvaneIsInitialized());
  CHECK_CODE(ORVANE_ERROR_NOT_INITIALIZED, OrvaneGetSensorCount());
  LOGGED("ERROR", "OrvaneInitialize: ", "Resource temporarily unavailable");

  CHECK(limit_threads(allowed.rlim_cur));
  CHECK_CODE(0, OrvaneInitialize());
  CHECK_CODE(0, OrvaneGetSensorCount());
}

/* With the library started, no thread more: the first sources of either kind
   cannot start their threads. */
static void sources_refused(const char* capture) {
  uint64_t source = 0;
  CHECK_CODE(0, OrvaneListenPointsEx(on_points, NULL));
  CHECK(limit_threads(own_threads()));
  CHECK_CODE(ORVANE_ERROR_FILE_IO, OrvaneReplayLoadPcap(capture, 0, &source));
  CHECK_CODE(ORVANE_ERROR_COMMUNICATION, OrvaneStartNetworkingUnicast("127.0.0.1", 0));

  CHECK(limit_threads(allowed.rlim_cur));
  CHECK_CODE(0, OrvaneReplayLoadPcap(capture, ORVANE_PCAP_AUTO_RESTART, &source));
  CHECK(eventually(got_points, NULL));
  CHECK_CODE(0, OrvaneUnlistenPointsEx(on_points));
  CHECK_CODE(0, OrvaneDeinitialize());
  LOGGED("ERROR", "OrvaneReplayLoadPcap: ", "could not start file source: Resource temporarily unavailable");
  LOGGED("ERROR", "OrvaneStartNetworkingUnicast: ", "could not start network source: Resource temporarily unavailable");
}

int main(int argc, char** argv) {
  char home[512];
  cpu_set_t cpus;
  if (argc != 2) {
    fprintf(stderr, "usage: threads_refused_test CAPTURE\n");
    return 2;
  }
  if (geteuid() != 0) {
    printf("skipped: needs root to become a user the limit binds\n");
    return 0;
  }
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0 || CPU_COUNT(&cpus) < 2) {
    printf("skipped: needs a runtime of at least 2 workers\n");
    return 0;
  }
  if (!host_make_temp_dir(home, sizeof home, "velorin-threads-refused") || chown(home, IDLE_USER, IDLE_USER) != 0) {
    fprintf(stderr, "could not make a home for the user\n");
    return 1;
  }
  host_setenv("HOME", home);
  host_unsetenv("XDG_CACHE_HOME");
  snprintf(log_path, sizeof log_path, "%s/.cache/sdk/sdk.log", home);
  /* The soft limit is lowered and lifted again; the hard one stays, so that
     the user may lift it. */
  if (getrlimit(RLIMIT_NPROC, &allowed) != 0 || setgid(IDLE_USER) != 0 || setuid(IDLE_USER) != 0) {
    fprintf(stderr, "could not become the limited user\n");
    return 1;
  }

  start_refused();
  sources_refused(argv[1]);

  CHECK(host_remove_tree(home));
  if (host_failures != 0) fprintf(stderr, "%d check(s) failed\n", host_failures);
  return host_failures == 0 ? 0 : 1;
}
