/* The library as a C host uses it: only exported functions, plain C99 (with
 * POSIX or Windows for files, environment and threads). Each test is a
 * function in the table at the end; a failed check names its line and the
 * run goes on. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "c_host_support.h"
#include "velorin.h"
#ifdef _WIN32
#include <shlobj.h>
#endif

/* Drives the exported C functions through one process: code names, compatibility entries, start
   and release, control flags and the log file. main makes a temporary folder in root and runs the
   tests table in order, comparing host_failures before and after each entry. The environment and
   the library's instance are shared by the whole run, so tests that start the library first call
   use_private_home and are expected to leave it stopped. CHECK_EQ evaluates each argument once, so
   a call with side effects can be passed to it directly. */
#define CHECK_EQ(actual, expected)                                                                    \
  do {                                                                                                \
    long long a_ = (long long)(actual), e_ = (long long)(expected);                                   \
    if (a_ != e_) {                                                                                   \
      fprintf(stderr, "%s:%d: %s is %lld, expected %lld\n", __FILE__, __LINE__, #actual, a_, e_);     \
      host_failed();                                                                                  \
    }                                                                                                 \
  } while (0)

/* ---- helpers: a private HOME, the log file, stderr capture ---- */

static char root[256];

/* A result that does not fit is cut off without notice, so callers size their buffers above root:
   320 bytes hold 255 characters of root, the slash, 63 more characters and the NUL. */
static void path_in_root(char* out, size_t size, const char* relative) {
  snprintf(out, size, "%s/%s", root, relative);
}

/* The log goes below `root`: XDG_CACHE_HOME unset, HOME = root/home. */
static void use_private_home(void) {
  char home[320];
  path_in_root(home, sizeof home, "home");
  /* From the second call on the folder is already there, so the result is not looked at. */
  host_mkdir(home);
  host_setenv("HOME", home);
  host_unsetenv("XDG_CACHE_HOME");
  /* A filter inherited from the caller's environment could hide the INFO line that the log tests
     look for. */
  host_unsetenv("SPDLOG_LEVEL");
}

static const char* default_log_path(void) {
  /* Static, so the returned pointer stays valid after the call and is not freed; each call writes
     the buffer again. */
  static char path[400];
#ifdef _WIN32
  /* The user's local application-data folder, which no variable moves. */
  char local[MAX_PATH];
  /* Emptied on failure so that snprintf below does not read an unset buffer. */
  if (SHGetFolderPathA(NULL, CSIDL_LOCAL_APPDATA, NULL, SHGFP_TYPE_CURRENT, local) != S_OK) local[0] = '\0';
  snprintf(path, sizeof path, "%s\\orvane\\sdk\\cache\\sdk.log", local);
#else
  path_in_root(path, sizeof path, "home/.cache/sdk/sdk.log");
#endif
  return path;
}

/* The whole file, NUL-terminated, or NULL when it cannot be read. */
static char* read_file(const char* path) {
  /* Binary mode, so that ftell gives the number of bytes fread will deliver, without line-end
     translation on Windows. */
  FILE* f = fopen(path, "rb");
  char* text;
  long size;
  if (f == NULL) return NULL;
  fseek(f, 0, SEEK_END);
  size = ftell(f);
  fseek(f, 0, SEEK_SET);
  text = (char*)malloc((size_t)size + 1);
  if (text != NULL) {
    /* The log may grow while a running instance writes to it; the read stops at the size the
       buffer was made for, and the NUL goes after the bytes really read. */
    size_t got = fread(text, 1, (size_t)size, f);
    text[got] = '\0';
  }
  fclose(f);
  return text;
}

/* The binary modes keep "\n" a single byte on every platform. "wb" empties the file first, while
   "ab" writes at its end and so keeps what the library has already logged. */
static void put_file(const char* path, const char* mode, const char* text) {
  FILE* f = fopen(path, mode);
  if (f == NULL) return;
  fputs(text, f);
  fclose(f);
}

static void write_file(const char* path, const char* text) { put_file(path, "wb", text); }
static void append_file(const char* path, const char* text) { put_file(path, "ab", text); }

/* The last line of a text (without its line feed) copied into `out`. */
static void last_line(const char* text, char* out, size_t size) {
  /* For "a\nb\n" len drops from 4 to 3, start moves back from 3 to 2, and "b" is copied. An empty
     text gives an empty line. */
  size_t len = strlen(text);
  size_t start, n;
  while (len > 0 && text[len - 1] == '\n') --len;
  start = len;
  while (start > 0 && text[start - 1] != '\n') --start;
  /* A longer line loses its end, not its head. The size must be at least 1, since size - 1 would
     wrap at 0. */
  n = len - start < size - 1 ? len - start : size - 1;
  memcpy(out, text + start, n);
  out[n] = '\0';
}

/* Takes any char value, whereas isdigit is undefined for negative ones. */
static int is_digit(char c) { return c >= '0' && c <= '9'; }

/* "YYYY-MM-DD HH:MM:SS.ffffff LEVEL " with the level right-aligned to five. */
static int has_line_head(const char* line, const char* level) {
  /* A 'd' stands for any digit and every other character for itself. A line that is too short
     fails at its NUL, which matches neither, so nothing past its end is read. */
  static const char shape[] = "dddd-dd-dd dd:dd:dd.dddddd ";
  size_t i;
  for (i = 0; shape[i] != '\0'; ++i) {
    if (shape[i] == 'd' ? !is_digit(line[i]) : line[i] != shape[i]) return 0;
  }
  /* Here i is 27, the length of the shape. The level must come padded to five characters, as in "
     INFO"; the blank after it is then at index 32. */
  return strncmp(line + i, level, 5) == 0 && line[i + 5] == ' ';
}

static int ends_with(const char* text, const char* suffix) {
  size_t a = strlen(text), b = strlen(suffix);
  /* The lengths are compared first, because a - b would wrap for a suffix longer than the text. */
  return a >= b && strcmp(text + a - b, suffix) == 0;
}

/* The only copy of the real stderr descriptor during a capture. Each capture_stderr must be
   followed by captured_stderr before the next one, or the copy is overwritten and stderr can't be
   restored. */
static int saved_stderr = -1;
static char stderr_path[400];

static void capture_stderr(void) {
  FILE* f;
  path_in_root(stderr_path, sizeof stderr_path, "stderr.txt");
  /* Text still buffered belongs to the old target and has to leave before descriptor 2 changes. */
  fflush(stderr);
  saved_stderr = dup(2);
  f = fopen(stderr_path, "wb");
  /* Redirecting the descriptor itself also catches what the library writes to it without going
     through this program's stderr stream. Descriptor 2 keeps the file open after the fclose. */
  dup2(fileno(f), 2);
  fclose(f);
}

/* What went to stderr since capture_stderr; the caller frees it. */
static char* captured_stderr(void) {
  /* Flushed while descriptor 2 still leads to the file; after the dup2 the buffered rest would go
     to the real stderr and be missing from the result. */
  fflush(stderr);
  dup2(saved_stderr, 2);
  close(saved_stderr);
  return read_file(stderr_path);
}

/* ---- codes, names, version, compatibility entries ---- */

static void test_code_names(void) {
  /* -3 lies between named codes but has no name itself. It, the neighbours 1 and -21 and both
     int32_t extremes must give an empty string, not NULL. */
  static const struct {
    int32_t code;
    const char* name;
  } cases[] = {
      {0, "ORVANE_SUCCESS"},
      {-1, "ORVANE_ERROR_GENERIC"},
      {-2, "ORVANE_ERROR_OUT_OF_MEMORY"},
      {-3, ""},
      {-4, "ORVANE_ERROR_SENSOR_NOT_FOUND"},
      {-5, "ORVANE_ERROR_SDK_VERSION_MISMATCH"},
      {-6, "ORVANE_ERROR_COMMUNICATION"},
      {-7, "ORVANE_ERROR_TOO_MANY_CALLBACKS"},
      {-8, "ORVANE_ERROR_INVALID_ARGUMENTS"},
      {-9, "ORVANE_ERROR_ALREADY_INITIALIZED"},
      {-10, "ORVANE_ERROR_NOT_INITIALIZED"},
      {-11, "ORVANE_ERROR_INVALID_FILE_TYPE"},
      {-12, "ORVANE_ERROR_FILE_IO"},
      {-13, "ORVANE_ERROR_CORRUPT_FILE"},
      {-14, "ORVANE_ERROR_NOT_OPEN"},
      {-15, "ORVANE_ERROR_EOF"},
      {-16, "ORVANE_ERROR_NOT_SUPPORTED"},
      {-17, "ORVANE_ERROR_INVALID_RESPONSE"},
      {-18, "ORVANE_ERROR_INVALID_STATE"},
      {-19, "ORVANE_ERROR_NOT_ENABLED"},
      {-20, "ORVANE_ERROR_TIMEOUT"},
      {1, ""},
      {-21, ""},
      {INT32_MIN, ""},
      {INT32_MAX, ""},
  };
  size_t i;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const char* name = OrvaneGetErrorCodeName(cases[i].code);
    CHECK(name != NULL);
    /* CHECK does not leave the test, so NULL has to be tested again before strcmp reads the name. */
    if (name != NULL && strcmp(name, cases[i].name) != 0) {
      fprintf(stderr, "code %ld: name \"%s\", expected \"%s\"\n", (long)cases[i].code, name, cases[i].name);
      host_failed();
    }
  }
  /* The header's constants are the codes the names stand for. */
  CHECK(strcmp(OrvaneGetErrorCodeName(ORVANE_ERROR_FILE_IO), "ORVANE_ERROR_FILE_IO") == 0);
  CHECK(strcmp(OrvaneGetErrorCodeName(ORVANE_ERROR_TIMEOUT), "ORVANE_ERROR_TIMEOUT") == 0);
}

/* Asks before, during and after an instance; the same number each time shows that the call needs
   no running library. */
static void test_version_at_every_stage(void) {
  use_private_home();
  CHECK_EQ(OrvaneGetSdkVersion(), 921856);
  CHECK_EQ(OrvaneInitialize(), ORVANE_SUCCESS);
  CHECK_EQ(OrvaneGetSdkVersion(), 921856);
  CHECK_EQ(OrvaneDeinitialize(), ORVANE_SUCCESS);
  CHECK_EQ(OrvaneGetSdkVersion(), 921856);
}

/* Every entry, with NULL pointers and arbitrary values; returns the number of
   entries that did not return 0. */
static int call_every_compatibility_entry(void) {
  /* Each comparison adds 0 or 1, so the sum counts failing calls, and a negative and a positive
     result can't cancel out. */
  int wrong = 0;
  OrvaneFrameRecord frame;
  wrong += OrvaneClearPointDataPipeline() != 0;
  wrong += OrvaneClearSensorInformationCache() != 0;
  wrong += OrvaneDisableFrameFifo() != 0;
  wrong += OrvaneDisableLegacyTranslation() != 0;
  wrong += OrvaneEnableLegacyTranslation() != 0;
  wrong += OrvaneFrameFifoEmpty() != 0;
  wrong += OrvaneFrameFifoFull() != 0;
  wrong += OrvaneFrameFifoPutBack() != 0;
  wrong += OrvaneFrameFifoRelease() != 0;
  wrong += OrvaneFrameFifoSize() != 0;
  wrong += OrvanePcapWriterClose() != 0;
  wrong += OrvanePcapWriterStart() != 0;
  wrong += OrvanePcapWriterStop() != 0;
  wrong += OrvaneStopAsyncRelay() != 0;
  wrong += OrvaneStartAsyncRelay(NULL, 7) != 0;
  wrong += OrvaneReceiveData(100) != 0;
  wrong += OrvaneAddSensorInfo(1, NULL) != 0;
  wrong += OrvaneAddPoints(1, 2, 3, NULL) != 0;
  wrong += OrvaneAddPointsEx(1, 2, 3, NULL) != 0;
  wrong += OrvaneListenPoints(NULL, NULL) != 0;
  wrong += OrvaneListenSerialLines(NULL, NULL) != 0;
  wrong += OrvaneUnlistenFrames(NULL, NULL) != 0;
  wrong += OrvaneUnlistenPoints(NULL, NULL) != 0;
  wrong += OrvaneUnlistenSerialLines(NULL, NULL) != 0;
  wrong += OrvaneListenFrames(0, NULL, NULL) != 0;
  wrong += OrvaneEnableFrameFifo(0, 4) != 0;
  wrong += OrvaneFrameFifoPeekFrameNumPoints(10) != 0;
  wrong += OrvaneFrameFifoFillArray(NULL, 10) != 0;
  wrong += OrvaneFrameFifoGet(NULL, 10) != 0;
  wrong += OrvaneFrameFifoGet(&frame, 10) != 0;
  wrong += OrvaneFrameFifoGetSOA(NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 10) != 0;
  wrong += OrvanePcapWriterOpen(NULL) != 0;
  /* An entry that really tried to create this file would fail for want of the folder; 0 is
     expected all the same. */
  wrong += OrvanePcapWriterOpen("/nonexistent/x.pcap") != 0;
  wrong += OrvanePcapWriterWriteUdpPacket(1, 2, NULL, 5) != 0;
  wrong += OrvaneReplayGetIndexPosition(99) != 0;
  return wrong;
}

static void test_compatibility_entries(void) {
  OrvaneFrameRecord frame;
  int32_t x[2] = {5, 6};
  use_private_home();
  /* Called once while stopped and once while running: the entries must not answer
     ORVANE_ERROR_NOT_INITIALIZED in the first case. */
  CHECK_EQ(call_every_compatibility_entry(), 0);
  CHECK_EQ(OrvaneInitialize(), ORVANE_SUCCESS);
  CHECK_EQ(call_every_compatibility_entry(), 0);

  /* A record the entry would have filled is zeroed, not left stale. */
  memset(&frame, 0xAB, sizeof frame);
  /* The 0xAB fill makes the fields non-zero beforehand, so the zeros checked next can only come
     from the call. */
  CHECK_EQ(OrvaneFrameFifoGet(&frame, 0), 0);
  CHECK(frame.handle == 0 && frame.timestamp == 0 && frame.n_points == 0 && frame.points == NULL);
  memset(&frame, 0xAB, sizeof frame);
  CHECK_EQ(OrvaneFrameFifoGetSOA(&frame, x, NULL, NULL, NULL, NULL, NULL, NULL, 0), 0);
  CHECK(frame.handle == 0 && frame.n_points == 0 && frame.points == NULL);
  /* x was passed as an output column; with no points to deliver, its values must survive. */
  CHECK(x[0] == 5 && x[1] == 6);
  /* The legacy frame listener registers nothing and the instance is unchanged. */
  CHECK_EQ(OrvaneIsInitialized(), 1);
  CHECK_EQ(OrvaneDeinitialize(), ORVANE_SUCCESS);
}

/* ---- life cycle ---- */

static void test_init_deinit_cycles(void) {
  int cycle;
  use_private_home();
  CHECK_EQ(OrvaneIsInitialized(), 0);
  CHECK_EQ(OrvaneDeinitialize(), ORVANE_ERROR_NOT_INITIALIZED);
  for (cycle = 0; cycle < 3; ++cycle) {
    CHECK_EQ(OrvaneInitialize(), ORVANE_SUCCESS);
    CHECK_EQ(OrvaneIsInitialized(), 1);
    CHECK_EQ(OrvaneInitialize(), ORVANE_ERROR_ALREADY_INITIALIZED);
    CHECK_EQ(OrvaneIsInitialized(), 1);
    /* Each instance starts from scratch. */
    CHECK_EQ(OrvaneGetSdkControlFlags(), 0x12);
    /* Moves the flags away from 0x12, so that the check above proves something in the next cycle:
       flags carried over would read 0x07 there. */
    CHECK_EQ(OrvaneSetSdkControlFlags(0x07), ORVANE_SUCCESS);
    CHECK_EQ(OrvaneDeinitialize(), ORVANE_SUCCESS);
    CHECK_EQ(OrvaneIsInitialized(), 0);
    CHECK_EQ(OrvaneDeinitialize(), ORVANE_ERROR_NOT_INITIALIZED);
  }
}

/* Deinitialization wakes hosts waiting for a frame, then waits until they have
   left the library; their leaving must wake it however late it comes. The
   moment is a race, so the case repeats it. */
enum { kTakeRounds = 25, kTakers = 3, kDeinitializeSeconds = 60 };

/* Counts the threads that have passed, guarded by mu. The count only grows, so each round of the
   test makes new gates. */
struct Gate {
  pthread_mutex_t mu;
  pthread_cond_t cv;
  int count;
};

/* The count remembers the pass, so a thread that calls gate_wait only afterwards still sees it; a
   bare condition signal would be lost. */
static void gate_pass(struct Gate* g) {
  pthread_mutex_lock(&g->mu);
  ++g->count;
  pthread_cond_broadcast(&g->cv);
  pthread_mutex_unlock(&g->mu);
}

/* Waits until `count` threads have passed; 0 when `seconds` ran out first. */
static int gate_wait(struct Gate* g, int count, int seconds) {
  struct timespec deadline;
  int ok = 1;
  /* pthread_cond_timedwait takes an absolute time, by default on CLOCK_REALTIME. Computing it once
     before the loop keeps early wake-ups from stretching the total wait. */
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += seconds;
  /* A wait that ends by time-out still succeeds if the count has reached its target by then, which
     covers a pass that comes right at the deadline. */
  pthread_mutex_lock(&g->mu);
  while (ok && g->count < count) ok = pthread_cond_timedwait(&g->cv, &g->mu, &deadline) == 0 || g->count >= count;
  pthread_mutex_unlock(&g->mu);
  return ok;
}

/* The thread stores code and the test reads it only after pthread_join, so it needs no lock. */
struct Taker {
  pthread_t thread;
  struct Gate* entering;
  int32_t code;
};

static void* take_frame(void* arg) {
  struct Taker* self = (struct Taker*)arg;
  OrvaneFrameRecord record;
  /* Passed before the call, since a thread blocked inside the library can't report. The gate
     therefore proves only that the take is about to begin, not that it is already waiting. */
  gate_pass(self->entering);
  self->code = OrvaneFrameFifoExGet(&record, 0); /* no time-out */
  return NULL;
}

struct Deinitializer {
  struct Gate done;
  int32_t code;
};

/* Runs the release on a thread of its own so that the test can give up on it after a time limit,
   which a direct call would not allow. */
static void* deinitialize_on_thread(void* arg) {
  struct Deinitializer* self = (struct Deinitializer*)arg;
  self->code = OrvaneDeinitialize();
  gate_pass(&self->done);
  return NULL;
}

static void test_deinit_while_takes_wait(void) {
  int round, i;
  use_private_home();
  for (round = 0; round < kTakeRounds; ++round) {
    /* The gates and thread records live on this stack frame while other threads use them, so a
       round may end only after every thread has been joined. */
    struct Gate entering = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0};
    struct Deinitializer deinit = {{PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0}, 1};
    struct Taker takers[kTakers];
    pthread_t thread;
    CHECK_EQ(OrvaneInitialize(), ORVANE_SUCCESS);
    /* The takes wait on this FIFO. The test starts no source to fill it, so it is the release that
       has to end them. */
    CHECK_EQ(OrvaneEnableFrameFifoEx(0, 3), ORVANE_SUCCESS);
    for (i = 0; i < kTakers; ++i) {
      takers[i].entering = &entering;
      /* 1 is not among the library's named codes; finding it after the join would mean that the
         take stored no result. */
      takers[i].code = 1;
      CHECK_EQ(pthread_create(&takers[i].thread, NULL, take_frame, &takers[i]), 0);
    }
    CHECK(gate_wait(&entering, kTakers, kDeinitializeSeconds));
    CHECK_EQ(pthread_create(&thread, NULL, deinitialize_on_thread, &deinit), 0);
    if (!gate_wait(&deinit.done, 1, kDeinitializeSeconds)) {
      /* The library is stuck; nothing after this case could run. */
      fprintf(stderr, "round %d: OrvaneDeinitialize did not return within %d s\n", round, kDeinitializeSeconds);
      fflush(stderr);
      /* Leaves at once, without running exit handlers and without returning from the frame that
         the stuck threads still use. */
      _exit(1);
    }
    /* The gate opens before the thread has finished with its mutex, so the join is needed before
       deinit goes out of scope. */
    pthread_join(thread, NULL);
    CHECK_EQ(deinit.code, ORVANE_SUCCESS);
    for (i = 0; i < kTakers; ++i) {
      pthread_join(takers[i].thread, NULL);
      /* A take woken by the release and one that enters only after it must give the same code, so
         the outcome of the race does not change the expected value. */
      CHECK_EQ(takers[i].code, ORVANE_ERROR_NOT_INITIALIZED);
    }
  }
}

enum { kRacers = 4, kRounds = 8 };

/* Only the thread that owns a record changes its counters, and the test adds them up after the
   join, so they need no lock. */
struct Racer {
  pthread_t thread;
  int initialized, deinitialized, unexpected;
};

/* Initializes and deinitializes over and over while other threads do the same
   and read the flags. */
static void* race(void* arg) {
  struct Racer* self = (struct Racer*)arg;
  int round;
  for (round = 0; round < kRounds; ++round) {
    int32_t r = OrvaneInitialize();
    uint32_t flags;
    if (r == ORVANE_SUCCESS) {
      ++self->initialized;
    } else if (r != ORVANE_ERROR_ALREADY_INITIALIZED) {
      ++self->unexpected;
    }
    flags = OrvaneGetSdkControlFlags();
    /* 0 is the answer without an instance and 0x12 that of a fresh one. No racer sets flags, so
       any other word is unexpected. */
    if (flags != 0 && flags != 0x12) ++self->unexpected;
    /* Called even when the start was refused, so a thread may release an instance that another one
       installed. */
    r = OrvaneDeinitialize();
    if (r == ORVANE_SUCCESS) {
      ++self->deinitialized;
    } else if (r != ORVANE_ERROR_NOT_INITIALIZED) {
      ++self->unexpected;
    }
  }
  return NULL;
}

static void test_concurrent_init_and_deinit(void) {
  struct Racer racers[kRacers];
  int i, initialized = 0, deinitialized = 0;
  use_private_home();
  memset(racers, 0, sizeof racers);
  for (i = 0; i < kRacers; ++i) CHECK_EQ(pthread_create(&racers[i].thread, NULL, race, &racers[i]), 0);
  for (i = 0; i < kRacers; ++i) {
    pthread_join(racers[i].thread, NULL);
    CHECK_EQ(racers[i].unexpected, 0);
    /* Only the totals have to agree. If A starts the library, B is refused and B then releases it,
       A counts 1 start and 0 releases and B 0 and 1, yet both sums are 1. */
    initialized += racers[i].initialized;
    deinitialized += racers[i].deinitialized;
  }
  /* Every instance that was installed was released exactly once. */
  CHECK(initialized > 0);
  /* The check above keeps this one from passing on 0 == 0. */
  CHECK_EQ(initialized, deinitialized);
  /* Each racer ends with a release, and no start can follow the last of them, so no instance may
     be left. */
  CHECK_EQ(OrvaneIsInitialized(), 0);
}

/* ---- control flags ---- */

static void test_control_flags(void) {
  /* 0, 8 and 16 come back with 0x0A added: 8 + 10 = 18, which is 0x12, the word a fresh instance
     starts with. The other words come back unchanged. */
  static const struct {
    uint32_t given, stored;
  } cases[] = {
      {0, 0x0A}, {8, 0x12}, {16, 0x1A}, {1, 1}, {32, 32}, {0x07, 0x07}, {0xFFFFFFFFu, 0xFFFFFFFFu},
  };
  size_t i;
  use_private_home();
  CHECK_EQ(OrvaneSetSdkControlFlags(0x07), ORVANE_ERROR_NOT_INITIALIZED);
  /* Without an instance the getter answers 0, while the setter returns an error code. */
  CHECK_EQ(OrvaneGetSdkControlFlags(), 0);
  CHECK_EQ(OrvaneInitialize(), ORVANE_SUCCESS);
  CHECK_EQ(OrvaneGetSdkControlFlags(), 0x12);
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    /* No sensor is present: nothing to update, the word is stored. */
    CHECK_EQ(OrvaneSetSdkControlFlags(cases[i].given), ORVANE_SUCCESS);
    /* Written out instead of using CHECK_EQ, so that the message names the word that was given,
       which tells the cases apart. */
    if (OrvaneGetSdkControlFlags() != cases[i].stored) {
      fprintf(stderr, "flags %#lx: stored %#lx, expected %#lx\n", (unsigned long)cases[i].given,
              (unsigned long)OrvaneGetSdkControlFlags(), (unsigned long)cases[i].stored);
      host_failed();
    }
  }
  CHECK_EQ(OrvaneDeinitialize(), ORVANE_SUCCESS);
  CHECK_EQ(OrvaneGetSdkControlFlags(), 0);
  CHECK_EQ(OrvaneSetSdkControlFlags(1), ORVANE_ERROR_NOT_INITIALIZED);
}

/* ---- the log file ---- */

static void test_log_file_location(void) {
  char xdg[320], expected[400], other[400];
  char* text;
  use_private_home();

#ifdef _WIN32
  /* The cache variables of POSIX systems move nothing here. */
  path_in_root(xdg, sizeof xdg, "xdg");
  host_setenv("XDG_CACHE_HOME", xdg);
  /* Removes the log of an earlier run, which the read below would otherwise take for a new one. */
  remove(default_log_path());
  CHECK_EQ(OrvaneInitialize(), ORVANE_SUCCESS);
  CHECK_EQ(OrvaneDeinitialize(), ORVANE_SUCCESS);
  text = read_file(default_log_path());
  CHECK(text != NULL);
  free(text);
  path_in_root(expected, sizeof expected, "xdg/sdk/sdk.log");
  CHECK(access(expected, F_OK) != 0);
  (void)other;
#else
  /* An absolute XDG_CACHE_HOME wins over HOME. */
  path_in_root(xdg, sizeof xdg, "xdg");
  host_setenv("XDG_CACHE_HOME", xdg);
  path_in_root(expected, sizeof expected, "xdg/sdk/sdk.log");
  /* Only a file made by the start below may satisfy the read. */
  remove(expected);
  CHECK_EQ(OrvaneInitialize(), ORVANE_SUCCESS);
  CHECK_EQ(OrvaneDeinitialize(), ORVANE_SUCCESS);
  text = read_file(expected);
  CHECK(text != NULL);
  free(text);

  /* A relative one is ignored: HOME/.cache is used. */
  host_setenv("XDG_CACHE_HOME", "relative/cache");
  /* Earlier tests have logged to this very path; without the removal, their file would pass the
     check even if the library wrote nothing here. */
  remove(default_log_path());
  CHECK_EQ(OrvaneInitialize(), ORVANE_SUCCESS);
  CHECK_EQ(OrvaneDeinitialize(), ORVANE_SUCCESS);
  text = read_file(default_log_path());
  CHECK(text != NULL);
  free(text);
  snprintf(other, sizeof other, "relative/cache/sdk/sdk.log");
  /* access resolves the path against the working directory, which is where a library that accepted
     the relative value would have put the file. */
  CHECK(access(other, F_OK) != 0);
#endif
  host_unsetenv("XDG_CACHE_HOME");
}

static void test_log_format_and_reinitialization(void) {
  char line[512];
  char* text;
  int cycle;
  use_private_home();
  for (cycle = 0; cycle < 2; ++cycle) {
    /* Every initialization writes its own file from the start, also after an
       earlier instance in the same process had its writer. */
    CHECK_EQ(OrvaneInitialize(), ORVANE_SUCCESS);
    CHECK_EQ(OrvaneDeinitialize(), ORVANE_SUCCESS);
    text = read_file(default_log_path());
    CHECK(text != NULL);
    /* The instance is already released here, so returning early leaves nothing running for the
       next test. */
    if (text == NULL) return;
    last_line(text, line, sizeof line);
    CHECK(has_line_head(line, " INFO"));
    CHECK(ends_with(line, "Sdk stopped"));
    if (!ends_with(line, "Sdk stopped")) fprintf(stderr, "last line: %s\n", line);
    /* Neither targets nor colour codes are written. */
    CHECK(strstr(text, "\x1b[") == NULL);
    CHECK(strstr(text, "velorin:") == NULL);
    free(text);
  }
}

static void test_log_truncation(void) {
  char* text;
  use_private_home();
  CHECK_EQ(OrvaneInitialize(), ORVANE_SUCCESS);
  CHECK_EQ(OrvaneDeinitialize(), ORVANE_SUCCESS);
  /* A new instance starts the file afresh. */
  write_file(default_log_path(), "stale line from an earlier run\n");
  /* The stale line was written while the library was stopped, so this start is the one that has to
     drop it. */
  CHECK_EQ(OrvaneInitialize(), ORVANE_SUCCESS);
  /* A refused second initialization leaves the running instance's file alone. */
  append_file(default_log_path(), "marker of the running instance\n");
  /* The marker had to be added after the start, which empties the file. If it is still there after
     this refused call, the call did not empty the file again. */
  CHECK_EQ(OrvaneInitialize(), ORVANE_ERROR_ALREADY_INITIALIZED);
  text = read_file(default_log_path());
  CHECK(text != NULL && strstr(text, "marker of the running instance") != NULL);
  free(text);
  CHECK_EQ(OrvaneDeinitialize(), ORVANE_SUCCESS);
  text = read_file(default_log_path());
  CHECK(text != NULL && strstr(text, "stale line") == NULL);
  CHECK(text != NULL && strstr(text, "marker of the running instance") != NULL);
  /* The running instance must also go on writing behind the marker, so its closing line comes
     last. */
  CHECK(text != NULL && ends_with(text, "Sdk stopped\n"));
  free(text);
}

static void test_log_setup_failures_do_not_stop_initialization(void) {
  char blocker[400];
  char* err;
  use_private_home();

  /* A filter that does not parse. */
  host_setenv("SPDLOG_LEVEL", "info,not-a-level");
  /* The message is written during OrvaneInitialize, so the capture has to start before it. A
     CHECK_EQ that fails in between writes to the captured file as well. */
  capture_stderr();
  CHECK_EQ(OrvaneInitialize(), ORVANE_SUCCESS);
  err = captured_stderr();
  /* Comparing with err asks for the message at the very start of the output, not just somewhere in
     it. */
  CHECK(err != NULL && strstr(err, "Could not setup logging: ") == err);
  free(err);
  CHECK_EQ(OrvaneDeinitialize(), ORVANE_SUCCESS);
  /* Left in place, the bad filter would produce the same message below, and the check on the
     blocked folder would pass without testing it. */
  host_unsetenv("SPDLOG_LEVEL");

#ifndef _WIN32
  /* A log directory that cannot be created: a file stands in its way. */
  path_in_root(blocker, sizeof blocker, "blocked");
  /* A plain file in the path stops the creation of folders below it even for root, whom missing
     write permission would not stop. */
  write_file(blocker, "x");
  host_setenv("XDG_CACHE_HOME", blocker);
  capture_stderr();
  CHECK_EQ(OrvaneInitialize(), ORVANE_SUCCESS);
  err = captured_stderr();
  CHECK(err != NULL && strstr(err, "Could not setup logging: ") == err);
  free(err);
  /* Running without a log file still counts as initialized. */
  CHECK_EQ(OrvaneIsInitialized(), 1);
  CHECK_EQ(OrvaneDeinitialize(), ORVANE_SUCCESS);
  host_unsetenv("XDG_CACHE_HOME");
#else
  (void)blocker;
#endif
}

/* ---- runner ---- */

static const struct {
  const char* name;
  /* Takes no arguments and returns nothing; a test reports failure only by raising host_failures. */
  void (*run)(void);
} tests[] = {
    {"code names", test_code_names},
    {"version at every stage", test_version_at_every_stage},
    {"compatibility entries", test_compatibility_entries},
    {"init/deinit cycles", test_init_deinit_cycles},
    {"deinit while takes wait", test_deinit_while_takes_wait},
    {"concurrent init and deinit", test_concurrent_init_and_deinit},
    {"control flags", test_control_flags},
    {"log file location", test_log_file_location},
    {"log format and reinitialization", test_log_format_and_reinitialization},
    {"log truncation", test_log_truncation},
    {"log set-up failures", test_log_setup_failures_do_not_stop_initialization},
};

int main(void) {
  size_t i;
  if (!host_make_temp_dir(root, sizeof root, "velorin-c-test")) {
    fprintf(stderr, "could not make a temporary directory\n");
    return 1;
  }
  for (i = 0; i < sizeof tests / sizeof tests[0]; ++i) {
    /* The counter runs over all tests, so the difference tells whether this one failed. */
    int before = host_failures;
    tests[i].run();
    printf("%-40s %s\n", tests[i].name, host_failures == before ? "ok" : "FAILED");
    /* Releases an instance that a failing test left behind; otherwise the next test would find the
       library running and fail for that reason alone. */
    if (OrvaneIsInitialized()) OrvaneDeinitialize();
  }
  /* A folder that can't be removed is reported but does not change the exit status. */
  if (!host_remove_tree(root)) fprintf(stderr, "could not remove %s\n", root);
  printf("%d failed check(s)\n", host_failures);
  return host_failures == 0 ? 0 : 1;
}
