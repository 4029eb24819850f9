/* OrvaneInitialize when the system will not start the library's threads: it
   returns -1 and logs why, the library stays stopped, and a later start, with
   threads allowed again, succeeds. The refusal comes from a limit on the
   number of processes of a user, which binds neither root nor its
   capabilities: the program starts as root and becomes a user that runs
   nothing else (it is skipped otherwise).

     start_refused_test */
#define _GNU_SOURCE /* CPU_COUNT */

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#include <velorin.h>

#include "c_host_support.h"

#define IDLE_USER 64999

/* Whether a line of the file at `path` holds every one of `texts`; the line
   found is printed. */
static int log_has(const char* path, const char* const* texts, size_t n) {
  char line[2048];
  int found = 0;
  FILE* f = fopen(path, "r");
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

int main(void) {
  static const char* const failure[] = {"ERROR", "OrvaneInitialize: ", "Resource temporarily unavailable"};
  struct rlimit before, three;
  char home[512], log_path[700];
  cpu_set_t cpus;
  if (geteuid() != 0) {
    printf("skipped: needs root to become a user the limit binds\n");
    return 0;
  }
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0 || CPU_COUNT(&cpus) < 2) {
    printf("skipped: needs a runtime of at least 2 workers\n");
    return 0;
  }
  if (!host_make_temp_dir(home, sizeof home, "velorin-start-refused") || chown(home, IDLE_USER, IDLE_USER) != 0) {
    fprintf(stderr, "could not make a home for the user\n");
    return 1;
  }
  host_setenv("HOME", home);
  host_unsetenv("XDG_CACHE_HOME");
  snprintf(log_path, sizeof log_path, "%s/.cache/sdk/sdk.log", home);

  /* This process, the log writer and one runtime worker; the next is refused.
     Set while still root; the hard limit stays, so that the user may lift
     the soft one again. */
  if (getrlimit(RLIMIT_NPROC, &before) != 0) return 1;
  three = before;
  three.rlim_cur = 3;
  if (setrlimit(RLIMIT_NPROC, &three) != 0 || setgid(IDLE_USER) != 0 || setuid(IDLE_USER) != 0) {
    fprintf(stderr, "could not become the limited user\n");
    return 1;
  }
  CHECK_CODE(ORVANE_ERROR_GENERIC, OrvaneInitialize());
  CHECK_CODE(0, OrvaneIsInitialized());
  CHECK_CODE(ORVANE_ERROR_NOT_INITIALIZED, OrvaneGetSensorCount());
  CHECK(log_has(log_path, failure, sizeof failure / sizeof *failure));

  CHECK(setrlimit(RLIMIT_NPROC, &before) == 0);
  CHECK_CODE(0, OrvaneInitialize());
  CHECK_CODE(0, OrvaneGetSensorCount());
  CHECK_CODE(0, OrvaneDeinitialize());

  CHECK(host_remove_tree(home));
  if (host_failures != 0) fprintf(stderr, "%d check(s) failed\n", host_failures);
  return host_failures == 0 ? 0 : 1;
}
