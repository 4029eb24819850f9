/* The library when the system will not start its threads, through a limit on
   the number of processes of a user. That limit binds neither root nor its
   capabilities: the program starts as root and becomes a user that runs
   nothing else (it is skipped where it cannot).
   - OrvaneInitialize returns -1 and logs the system's reason; the library
     stays stopped, and a later start, with threads allowed, succeeds.
   - A capture whose opening gets no thread, a capture whose replay thread is
     refused, and network reception whose thread is refused each fail with
     the reason in the log; the library goes on, and the capture loaded once
     threads are allowed again replays.

     threads_refused_test CAPTURE */
#define _GNU_SOURCE

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <sys/resource.h>
#include <unistd.h>
#include <velorin.h>

#include "c_host_support.h"
#include "worker_threads.h"

static struct rlimit allowed;
static char log_path[700];

/* With the limit at process_threads(), no thread more starts. */
static int limit_threads(rlim_t n) {
  struct rlimit limit = allowed;
  limit.rlim_cur = n;
  return setrlimit(RLIMIT_NPROC, &limit) == 0;
}

/* Threads allowed again: up to the hard limit, the most the user may have;
   the soft limit the program started with may be far lower. */
static int allow_threads(void) { return limit_threads(allowed.rlim_max); }

/* Whether a process runs as `uid` now (its real user, from /proc). */
static int user_runs_something(uid_t uid) {
  DIR* procs = opendir("/proc");
  struct dirent* e;
  int found = 0;
  if (procs == NULL) return 0;
  while (!found && (e = readdir(procs)) != NULL) {
    char path[300], line[256];
    FILE* f;
    if (!isdigit((unsigned char)e->d_name[0])) continue;
    snprintf(path, sizeof path, "/proc/%s/status", e->d_name);
    f = fopen(path, "r");
    if (f == NULL) continue;
    while (fgets(line, sizeof line, f) != NULL) {
      unsigned real;
      if (sscanf(line, "Uid: %u", &real) == 1) {
        found = real == (unsigned)uid;
        break;
      }
    }
    fclose(f);
  }
  closedir(procs);
  return found;
}

/* A user nothing else runs as, so that the limit counts this process only.
   Its range is not the one of the runtime's limit tests (40000 and up), which
   run beside this one; it starts at a user of this process's own, should
   another tree run this test meanwhile, and passes over users in use. */
static uid_t idle_user(void) {
  uid_t user = (uid_t)(20000 + getpid() % 20000);
  int tries;
  for (tries = 0; tries < 1000 && user_runs_something(user); ++tries) user = (uid_t)(20000 + (user - 19999) % 20000);
  return user;
}

/* The lines of the log that hold every one of `texts`; each is printed. */
static int logged(const char* const* texts, size_t n) {
  char line[2048];
  int found = 0;
  FILE* f = fopen(log_path, "r");
  if (f == NULL) return 0;
  while (fgets(line, sizeof line, f) != NULL) {
    size_t i;
    int all = 1;
    for (i = 0; i < n; ++i) all = all && strstr(line, texts[i]) != NULL;
    if (all) fputs(line, stdout), ++found;
  }
  fclose(f);
  return found;
}

#define LOGGED(times, ...)                                           \
  do {                                                               \
    static const char* const texts_[] = {__VA_ARGS__};               \
    CHECK(logged(texts_, sizeof texts_ / sizeof *texts_) == (times)); \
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
  LOGGED(1, "ERROR", "OrvaneInitialize: ", "Resource temporarily unavailable");

  REQUIRE(allow_threads());
  REQUIRE_CODE(0, OrvaneInitialize());
  CHECK_CODE(0, OrvaneGetSensorCount());
}

/* With the library started and no thread more allowed. */
static void sources_refused(const char* capture, const char* missing) {
  uint64_t source = 0;
  REQUIRE_CODE(0, OrvaneListenPointsEx(on_points, NULL));
  /* The opening of a capture runs on a thread of its own, the first one. */
  CHECK(limit_threads((rlim_t)process_threads()));
  CHECK_CODE(ORVANE_ERROR_FILE_IO, OrvaneReplayLoadPcap(capture, 0, &source));
  /* A missing capture gets that thread; then the replay's thread is refused. */
  REQUIRE(allow_threads());
  CHECK_CODE(ORVANE_ERROR_FILE_IO, OrvaneReplayLoadPcap(missing, 0, &source));
  CHECK(limit_threads((rlim_t)process_threads()));
  CHECK_CODE(ORVANE_ERROR_FILE_IO, OrvaneReplayLoadPcap(capture, 0, &source));
  CHECK_CODE(ORVANE_ERROR_COMMUNICATION, OrvaneStartNetworkingUnicast("127.0.0.1", 0));

  REQUIRE(allow_threads());
  REQUIRE_CODE(0, OrvaneReplayLoadPcap(capture, ORVANE_PCAP_AUTO_RESTART, &source));
  CHECK(eventually(got_points, NULL));
  CHECK_CODE(0, OrvaneUnlistenPointsEx(on_points));
  CHECK_CODE(0, OrvaneDeinitialize());
  LOGGED(2, "ERROR", "OrvaneReplayLoadPcap: ", "could not start file source: Resource temporarily unavailable");
  LOGGED(1, "ERROR", "OrvaneStartNetworkingUnicast: ", "could not start network source: Resource temporarily unavailable");
}

int main(int argc, char** argv) {
  uid_t user;
  char home[512], missing[600];
  int workers;
  if (argc != 2) {
    fprintf(stderr, "usage: threads_refused_test CAPTURE\n");
    return 2;
  }
  if (geteuid() != 0) {
    printf("skipped: needs root to become a user the limit binds\n");
    return 0;
  }
  if (!host_make_temp_dir(home, sizeof home, "velorin-threads-refused")) {
    fprintf(stderr, "could not make a home for the user\n");
    return 1;
  }
  host_setenv("HOME", home);
  host_unsetenv("XDG_CACHE_HOME");
  snprintf(log_path, sizeof log_path, "%s/.cache", home);
  /* How many workers the library starts here; its log, written as root, goes. */
  REQUIRE_CODE(0, OrvaneInitialize());
  workers = worker_threads();
  CHECK_CODE(0, OrvaneDeinitialize());
  CHECK(host_remove_tree(log_path));
  if (workers < 2) {
    printf("skipped: needs a runtime of at least 2 workers, has %d\n", workers);
    host_remove_tree(home);
    return host_failures == 0 ? 0 : 1;
  }
  /* The soft limit is lowered and lifted again; the hard one stays, so that
     the user may lift it. */
  user = idle_user();
  if (chown(home, user, user) != 0 || getrlimit(RLIMIT_NPROC, &allowed) != 0 || setgid(user) != 0 ||
      setuid(user) != 0) {
    const int refused = errno == EPERM || errno == EINVAL;
    printf("%s: could not become user %u: %s\n", refused ? "skipped" : "failed", (unsigned)user, strerror(errno));
    host_remove_tree(home);
    return refused ? 0 : 1;
  }
  snprintf(log_path, sizeof log_path, "%s/.cache/sdk/sdk.log", home);
  snprintf(missing, sizeof missing, "%s/missing.pcap", home);

  start_refused();
  sources_refused(argv[1], missing);

  CHECK(host_remove_tree(home));
  return host_exit_status();
}
