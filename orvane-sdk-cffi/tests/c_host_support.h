/* Helpers of the plain C host test programs: checks that count failures,
   checks that end the program, a watchdog that ends a program stuck past any
   reasonable time, bounded polling for what other threads do, a mutex-guarded
   counter, and the few calls that POSIX and Windows spell differently
   (environment, directories, UDP sockets), so that one program text builds
   on both. */
#ifndef C_HOST_SUPPORT_H
#define C_HOST_SUPPORT_H

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <direct.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Checks may fail on any host thread. */
static pthread_mutex_t host_failures_mu = PTHREAD_MUTEX_INITIALIZER;
static int host_failures = 0;

static inline void host_failed(void) {
  pthread_mutex_lock(&host_failures_mu);
  ++host_failures;
  pthread_mutex_unlock(&host_failures_mu);
}

#define CHECK(cond)                                                       \
  do {                                                                    \
    if (!(cond)) {                                                        \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      host_failed();                                                      \
    }                                                                     \
  } while (0)

#define CHECK_CODE(expected, call)                                                                 \
  do {                                                                                             \
    int32_t got_ = (call);                                                                         \
    if (got_ != (expected)) {                                                                      \
      fprintf(stderr, "%s:%d: %s gave %d, expected %d\n", __FILE__, __LINE__, #call, (int)got_, \
              (int)(expected));                                                                    \
      host_failed();                                                                               \
    }                                                                                              \
  } while (0)

/* The program's exit status: 1, with the count of failed checks, when any failed. */
static inline int host_exit_status(void) {
  int failures;
  pthread_mutex_lock(&host_failures_mu);
  failures = host_failures;
  pthread_mutex_unlock(&host_failures_mu);
  if (failures == 0) return 0;
  fprintf(stderr, "%d check(s) failed\n", failures);
  return 1;
}

/* A failed check that leaves every later step of the program waiting in vain
   (for frames of a capture that never loaded, say) ends the program at once.
   _Exit: the library's threads may be stuck too, and exit handlers could wait
   for them. */
static inline void host_give_up(const char* file, int line) {
  pthread_mutex_lock(&host_failures_mu);
  fprintf(stderr, "%s:%d: the steps after this check cannot succeed; ending the program (%d check(s) failed)\n",
          file, line, host_failures);
  pthread_mutex_unlock(&host_failures_mu);
  fflush(stdout);
  fflush(stderr);
  _Exit(1);
}

#define REQUIRE(cond)                                                             \
  do {                                                                            \
    if (!(cond)) {                                                                \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      host_failed();                                                              \
      host_give_up(__FILE__, __LINE__);                                           \
    }                                                                             \
  } while (0)

#define REQUIRE_CODE(expected, call)                                                               \
  do {                                                                                             \
    int32_t required_ = (call);                                                                    \
    if (required_ != (expected)) {                                                                 \
      fprintf(stderr, "%s:%d: %s gave %d, expected %d\n", __FILE__, __LINE__, #call, (int)required_, \
              (int)(expected));                                                                    \
      host_failed();                                                                               \
      host_give_up(__FILE__, __LINE__);                                                            \
    }                                                                                              \
  } while (0)

static inline double host_now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* The watchdog: a program still running after HOST_WATCHDOG_SECONDS waits
   for something that will not come. It ends with a message of its own before
   the test driver's time-out (300 s) kills it without one. A step whose hang
   is what a test looks for gets a shorter limit and a name with `host_watch`,
   until `host_unwatch`; the program's own limit holds throughout. */
#ifndef HOST_WATCHDOG_SECONDS
#define HOST_WATCHDOG_SECONDS 240
#endif
#define HOST_TEXT_OF(x) #x
#define HOST_TEXT(x) HOST_TEXT_OF(x)

static double host_watch_program_end; /* when the program's limit passes */
static const char* volatile host_watch_what = NULL; /* the step watched; NULL: the program */

/* Async-signal-safe: only write(2) and strlen. */
static void host_watch_report(void) {
  static const char program[] =
      "watchdog: still running after " HOST_TEXT(HOST_WATCHDOG_SECONDS) " s, a wait never ended; ending the program\n";
  static const char hung[] = "watchdog: hung: ";
  const char* what = host_watch_what;
  if (what == NULL) {
    (void)!write(STDERR_FILENO, program, sizeof program - 1);
    return;
  }
  (void)!write(STDERR_FILENO, hung, sizeof hung - 1);
  (void)!write(STDERR_FILENO, what, strlen(what));
  (void)!write(STDERR_FILENO, "\n", 1);
}

#ifdef _WIN32
static volatile LONG64 host_watch_until_ms; /* GetTickCount64() at which the watchdog fires */

static void host_watch_arm(unsigned seconds) {
  InterlockedExchange64(&host_watch_until_ms, (LONG64)GetTickCount64() + (LONG64)seconds * 1000);
}

static DWORD WINAPI host_watchdog(LPVOID unused) {
  (void)unused;
  while ((LONG64)GetTickCount64() < InterlockedCompareExchange64(&host_watch_until_ms, 0, 0)) Sleep(100);
  host_watch_report();
  TerminateProcess(GetCurrentProcess(), 1);
  return 0;
}

__attribute__((constructor)) static void host_start_watchdog(void) {
  HANDLE t;
  host_watch_program_end = host_now() + HOST_WATCHDOG_SECONDS;
  host_watch_arm(HOST_WATCHDOG_SECONDS);
  t = CreateThread(NULL, 0, host_watchdog, NULL, 0, NULL);
  if (t != NULL) CloseHandle(t);
}
#else
/* A signal, not a thread: some programs count their threads. */
static void host_watchdog(int signal_number) {
  (void)signal_number;
  host_watch_report();
  _exit(1);
}

static void host_watch_arm(unsigned seconds) { alarm(seconds); }

__attribute__((constructor)) static void host_start_watchdog(void) {
  host_watch_program_end = host_now() + HOST_WATCHDOG_SECONDS;
  signal(SIGALRM, host_watchdog);
  host_watch_arm(HOST_WATCHDOG_SECONDS);
}
#endif

/* What is left of the program's limit, at least a second. */
static inline unsigned host_watch_program_left(void) {
  const double left = host_watch_program_end - host_now();
  return left < 1.0 ? 1u : (unsigned)left;
}

/* Ends the program with `what` named unless `host_unwatch` or the next
   `host_watch` comes within `seconds`. */
static inline void host_watch(const char* what, unsigned seconds) {
  const unsigned left = host_watch_program_left();
  host_watch_what = seconds < left ? what : NULL;
  host_watch_arm(seconds < left ? seconds : left);
}

static inline void host_unwatch(void) {
  host_watch_what = NULL;
  host_watch_arm(host_watch_program_left());
}

/* Polls `done(arg)` until it holds; 0 only when a correct run is stuck (past `seconds`). */
static inline int eventually_within(double seconds, int (*done)(void*), void* arg) {
  const double deadline = host_now() + seconds;
  while (!done(arg)) {
    struct timespec nap = {0, 200000};
    if (host_now() > deadline) return 0;
    nanosleep(&nap, NULL);
  }
  return 1;
}

/* The same within 30 s. */
static inline int eventually(int (*done)(void*), void* arg) { return eventually_within(30.0, done, arg); }

typedef struct counter {
  pthread_mutex_t mu;
  uint64_t value;
} counter;

#define COUNTER_INIT {PTHREAD_MUTEX_INITIALIZER, 0}

static inline void counter_add(counter* c, uint64_t n) {
  pthread_mutex_lock(&c->mu);
  c->value += n;
  pthread_mutex_unlock(&c->mu);
}

static inline uint64_t counter_get(counter* c) {
  uint64_t v;
  pthread_mutex_lock(&c->mu);
  v = c->value;
  pthread_mutex_unlock(&c->mu);
  return v;
}

/* ---- what POSIX and Windows spell differently */

static inline void host_setenv(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value);
#else
  setenv(name, value, 1);
#endif
}

static inline void host_unsetenv(const char* name) {
#ifdef _WIN32
  _putenv_s(name, ""); /* an empty value removes the variable */
#else
  unsetenv(name);
#endif
}

static inline int host_mkdir(const char* path) {
#ifdef _WIN32
  return _mkdir(path);
#else
  return mkdir(path, 0700);
#endif
}

/* A new private directory "<temp>/<name>-<unique>" in `out`; 0 when none
   could be made. */
static inline int host_make_temp_dir(char* out, size_t size, const char* name) {
#ifdef _WIN32
  char temp[MAX_PATH + 1];
  unsigned attempt;
  DWORD n = GetTempPathA(sizeof temp, temp);
  if (n == 0 || n > MAX_PATH) return 0;
  for (attempt = 0; attempt < 100; ++attempt) {
    snprintf(out, size, "%s%s-%lu-%u", temp, name, (unsigned long)GetCurrentProcessId(), attempt);
    if (CreateDirectoryA(out, NULL)) return 1;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return 0;
  }
  return 0;
#else
  const char* temp = getenv("TMPDIR");
  snprintf(out, size, "%s/%s-XXXXXX", temp != NULL && *temp != '\0' ? temp : "/tmp", name);
  return mkdtemp(out) != NULL;
#endif
}

/* Removes a directory and everything below it; 0 when something stayed. */
static inline int host_remove_tree(const char* path) {
#ifdef _WIN32
  char pattern[MAX_PATH + 3], entry[MAX_PATH + 1];
  WIN32_FIND_DATAA found;
  HANDLE walk;
  int ok = 1;
  snprintf(pattern, sizeof pattern, "%s\\*", path);
  walk = FindFirstFileA(pattern, &found);
  if (walk != INVALID_HANDLE_VALUE) {
    do {
      if (strcmp(found.cFileName, ".") == 0 || strcmp(found.cFileName, "..") == 0) continue;
      snprintf(entry, sizeof entry, "%s\\%s", path, found.cFileName);
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        ok &= host_remove_tree(entry);
      } else {
        ok &= DeleteFileA(entry) != 0;
      }
    } while (FindNextFileA(walk, &found));
    FindClose(walk);
  }
  return RemoveDirectoryA(path) != 0 && ok;
#else
  char command[1100];
  snprintf(command, sizeof command, "rm -rf '%s'", path);
  return system(command) == 0;
#endif
}

#ifdef _WIN32
typedef SOCKET host_socket;
#else
typedef int host_socket;
#endif

static inline host_socket host_udp_socket(void) {
#ifdef _WIN32
  /* Each start is counted and never ended: sockets work until the process exits. */
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
#endif
  return socket(AF_INET, SOCK_DGRAM, 0);
}

static inline void host_close_socket(host_socket s) {
#ifdef _WIN32
  closesocket(s);
#else
  close(s);
#endif
}

/* A free loopback port: bound once by the system's choice, then released. */
static inline uint16_t host_free_loopback_port(void) {
  struct sockaddr_in a;
  socklen_t len = sizeof a;
  host_socket fd = host_udp_socket();
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, (struct sockaddr*)&a, sizeof a);
  getsockname(fd, (struct sockaddr*)&a, &len);
  host_close_socket(fd);
  return ntohs(a.sin_port);
}

/* Sends one datagram to 127.0.0.1:port from a socket of its own. */
static inline void host_send_to_loopback(uint16_t port, const void* data, size_t size) {
  struct sockaddr_in to;
  host_socket fd = host_udp_socket();
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
#ifdef _WIN32
  sendto(fd, (const char*)data, (int)size, 0, (struct sockaddr*)&to, sizeof to);
#else
  sendto(fd, data, size, 0, (struct sockaddr*)&to, sizeof to);
#endif
  host_close_socket(fd);
}

#endif
