/* Source control as a careless or hurried host uses it, as a plain C99
   program linked to libvelorin: callbacks that call source-control exports
   while a host thread is in one, loads of short captures, of files that are
   not captures and of a FIFO nobody writes, positions read at once, speeds
   read while sources before them go.

     source_control_test CAPTURE

   CAPTURE holds one second of one sensor's traffic (make_capture): 1000
   records, one every millisecond. Every wait that could hang is under a
   watchdog, so a hang fails the program. */
#define _POSIX_C_SOURCE 200809L

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <velorin.h>

#include "c_host_support.h"

#define CAPTURE_LENGTH_US 999000

static char dir[512];

static int finished(void* handle) { return OrvaneReplayIsFinished(*(uint64_t*)handle) == 1; }

/* ---- small captures of UDP datagrams, one record every millisecond */

static void put32le(FILE* f, uint32_t v) {
  unsigned char b[4];
  b[0] = (unsigned char)v, b[1] = (unsigned char)(v >> 8), b[2] = (unsigned char)(v >> 16), b[3] = (unsigned char)(v >> 24);
  fwrite(b, 1, 4, f);
}

/* `records` Ethernet/IPv4/UDP records, one every millisecond from 1000 s on,
   with the global header's snap length `snap`; record `corrupt` (if below
   `records`) claims `corrupt_length` captured bytes. */
static void write_capture(const char* path, int records, uint32_t snap, int corrupt, uint32_t corrupt_length) {
  static const unsigned char frame[] = {
      2,    2,    2,  2, 2, 2, 2, 2, 2, 2, 2, 2, 0x08, 0x00,                  /* Ethernet */
      0x45, 0,    0,  32, 0, 0, 0x40, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2, /* IPv4 */
      0x13, 0x88, 0x22, 0x68, 0, 12, 0, 0,                                    /* UDP */
      1,    2,    3,  4};
  int i;
  FILE* f = fopen(path, "wb");
  if (f == NULL) {
    fprintf(stderr, "cannot write %s\n", path);
    exit(2);
  }
  put32le(f, 0xa1b2c3d4u);
  put32le(f, 0x00040002u);
  put32le(f, 0);
  put32le(f, 0);
  put32le(f, snap);
  put32le(f, 1);
  for (i = 0; i < records; ++i) {
    const uint32_t at = (uint32_t)i * 1000u;
    put32le(f, 1000u + at / 1000000u);
    put32le(f, at % 1000000u);
    put32le(f, i == corrupt ? corrupt_length : (uint32_t)sizeof frame);
    put32le(f, (uint32_t)sizeof frame);
    fwrite(frame, 1, sizeof frame, f);
  }
  fclose(f);
}

static void path_in_dir(char* out, size_t size, const char* name) { snprintf(out, size, "%s/%s", dir, name); }

/* ---- callbacks that call source-control exports */

static uint64_t looping = 0; /* the replay the callbacks touch */
static counter points_calls = COUNTER_INIT;
static counter unloads_tried = COUNTER_INIT;
static pthread_mutex_t mode_mu = PTHREAD_MUTEX_INITIALIZER;
static int mode = 0; /* 0 nothing, 1 unload once, 2 stop networking and set the speed */

static int current_mode(void) {
  int m;
  pthread_mutex_lock(&mode_mu);
  m = mode;
  pthread_mutex_unlock(&mode_mu);
  return m;
}

static void set_mode(int m) {
  pthread_mutex_lock(&mode_mu);
  mode = m;
  pthread_mutex_unlock(&mode_mu);
}

static void on_points(uint64_t handle, int64_t timestamp, size_t n, const OrvanePointEx* points, void* user) {
  const int m = current_mode();
  (void)handle, (void)timestamp, (void)n, (void)points, (void)user;
  if (m == 1 && counter_get(&unloads_tried) == 0) {
    /* Refused on a library thread; the replay and its position stay. */
    CHECK_CODE(ORVANE_ERROR_FILE_IO, OrvaneReplayUnloadPcap(looping));
    CHECK_CODE(ORVANE_ERROR_FILE_IO, OrvaneReplayUnloadAll());
    counter_add(&unloads_tried, 1);
  } else if (m == 2) {
    CHECK_CODE(ORVANE_ERROR_COMMUNICATION, OrvaneStopNetworking());
    CHECK_CODE(ORVANE_ERROR_FILE_IO, OrvaneReplaySetSpeed(looping, 100));
  }
  counter_add(&points_calls, 1);
}

static int unload_tried(void* arg) { return (void)arg, counter_get(&unloads_tried) > 0; }

typedef struct calls_since {
  counter* c;
  uint64_t from;
} calls_since;

static int called_again(void* arg) {
  calls_since* s = (calls_since*)arg;
  return counter_get(s->c) > s->from;
}

static void callbacks_calling_source_control(const char* capture) {
  calls_since since;
  int round;
  CHECK_CODE(0, OrvaneReplayLoadPcap(capture, ORVANE_PCAP_AUTO_RESTART, &looping));
  CHECK_CODE(0, OrvaneListenPointsEx(on_points, NULL));

  /* An unload refused in a callback keeps the replay and its position. */
  set_mode(1);
  CHECK(eventually(unload_tried, NULL));
  set_mode(0);
  CHECK(OrvaneReplayGetSeekPosition(looping) >= 0);
  CHECK_CODE(0, OrvaneReplayIsFinished(looping));

  /* Callbacks call source-control exports while this thread is in them. */
  set_mode(2);
  since.c = &points_calls;
  since.from = counter_get(&points_calls);
  CHECK(eventually(called_again, &since));
  host_watch("source control while callbacks call it", 120);
  for (round = 0; round < 30; ++round) {
    CHECK_CODE(0, OrvaneStopNetworking());
    CHECK_CODE(0, OrvaneReplaySetSpeed(looping, 100));
  }
  since.from = counter_get(&points_calls);
  CHECK(eventually(called_again, &since));
  host_unwatch();
  set_mode(0);
  CHECK_CODE(0, OrvaneUnlistenPointsEx(on_points));
  CHECK_CODE(0, OrvaneReplayUnloadAll());
}

/* ---- loads that start a source succeed, and play from the first record */

static counter packets = COUNTER_INIT;
static void on_packet(uint64_t handle, int64_t timestamp, const uint8_t* data, size_t size, void* user) {
  (void)handle, (void)timestamp, (void)data, (void)size, (void)user;
  counter_add(&packets, 1);
}

typedef struct count_probe {
  counter* c;
  uint64_t expected;
} count_probe;

static int counted(void* arg) {
  count_probe* p = (count_probe*)arg;
  return counter_get(p->c) >= p->expected;
}

static void short_captures_load_and_play_whole(void) {
  static const int lengths[] = {2, 10, 100};
  size_t k;
  int load;
  CHECK_CODE(0, OrvaneRegisterParser(on_packet, NULL));
  for (k = 0; k < sizeof lengths / sizeof *lengths; ++k) {
    char path[700];
    char name[64];
    snprintf(name, sizeof name, "short-%d.pcap", lengths[k]);
    path_in_dir(path, sizeof path, name);
    write_capture(path, lengths[k], 65535, -1, 0);
    for (load = 0; load < 20; ++load) {
      uint64_t handle = 0;
      count_probe probe;
      const uint64_t before = counter_get(&packets);
      CHECK_CODE(0, OrvaneReplayLoadPcap(path, 0, &handle));
      CHECK(eventually(finished, &handle));
      probe.c = &packets;
      probe.expected = before + (uint64_t)lengths[k];
      CHECK(eventually(counted, &probe));
      CHECK(counter_get(&packets) == before + (uint64_t)lengths[k]);
      CHECK_CODE(0, OrvaneReplayUnloadPcap(handle));
    }
  }
  CHECK_CODE(0, OrvaneUnregisterParser(on_packet));
}

/* ---- files that are not captures are refused with their reason */

static void files_that_are_no_captures(void) {
  char pcapng[700], directory[700], fifo[700], unnamed[700];
  uint64_t handle = 0;
  FILE* f;
  path_in_dir(pcapng, sizeof pcapng, "next.pcapng");
  f = fopen(pcapng, "wb");
  fputs("\x0a\x0d\x0d\x0a", f);
  fclose(f);
  path_in_dir(unnamed, sizeof unnamed, "capture");
  write_capture(unnamed, 3, 65535, -1, 0);
  path_in_dir(directory, sizeof directory, "folder.pcap");
  CHECK(mkdir(directory, 0700) == 0);
  path_in_dir(fifo, sizeof fifo, "fifo.pcap");
  CHECK(mkfifo(fifo, 0600) == 0);

  host_watch("loads of files that are not captures", 60);
  CHECK_CODE(ORVANE_ERROR_FILE_IO, OrvaneReplayLoadPcap(pcapng, 0, &handle));
  CHECK_CODE(ORVANE_ERROR_FILE_IO, OrvaneReplayLoadPcap(unnamed, 0, &handle));
  CHECK_CODE(ORVANE_ERROR_FILE_IO, OrvaneReplayLoadPcap("/dev/zero", 0, &handle));
  CHECK_CODE(ORVANE_ERROR_FILE_IO, OrvaneReplayLoadPcap(directory, 0, &handle));
  /* Nobody ever writes it: its open must not wait for a writer. */
  CHECK_CODE(ORVANE_ERROR_FILE_IO, OrvaneReplayLoadPcap(fifo, 0, &handle));
  CHECK(OrvaneGetSensorCount() >= 0); /* the library still answers */
  host_unwatch();
}

/* The reasons, in the log once the instance is gone. */
static void reasons_in_log(const char* log_path) {
  static const char* const reasons[] = {
      "OrvaneReplayLoadPcap: not a pcap file (the name does not end in .pcap): ",
      "/next.pcapng\n",
      "/capture\n",
      "(the name does not end in .pcap): /dev/zero\n",
      "folder.pcap: Is a directory",
      "fifo.pcap: not a regular file",
  };
  size_t n = 0, size = 1 << 20, k;
  char* text = (char*)malloc(size);
  FILE* f = fopen(log_path, "r");
  CHECK(f != NULL && text != NULL);
  if (f == NULL || text == NULL) {
    if (f != NULL) fclose(f);
    free(text);
    return;
  }
  /* The whole log: a loaded machine lets the earlier steps log more. */
  for (;;) {
    n += fread(text + n, 1, size - 1 - n, f);
    if (n < size - 1) break;
    size *= 2;
    text = (char*)realloc(text, size);
    if (text == NULL) break;
  }
  fclose(f);
  if (text == NULL) return;
  text[n] = '\0';
  for (k = 0; k < sizeof reasons / sizeof *reasons; ++k) {
    if (strstr(text, reasons[k]) == NULL) {
      fprintf(stderr, "not in the log: %s\n", reasons[k]);
      host_failed();
    }
  }
  CHECK(strstr(text, "does not agree") == NULL);
  free(text);
}

/* ---- positions and lengths are real ones */

typedef struct speed_reader {
  pthread_mutex_t mu;
  uint64_t handle; /* 0: stop */
  int wrong;
  int reads;
} speed_reader;

static void* read_speeds(void* arg) {
  speed_reader* r = (speed_reader*)arg;
  for (;;) {
    uint64_t handle;
    pthread_mutex_lock(&r->mu);
    handle = r->handle;
    pthread_mutex_unlock(&r->mu);
    if (handle == 0) break;
    if (OrvaneReplayGetSpeed(handle) != 200) {
      pthread_mutex_lock(&r->mu);
      ++r->wrong;
      pthread_mutex_unlock(&r->mu);
    }
    pthread_mutex_lock(&r->mu);
    ++r->reads;
    pthread_mutex_unlock(&r->mu);
  }
  return NULL;
}

/* `path` with its last separator spelled `separator`. */
static int respell(char* out, size_t size, const char* path, const char* separator) {
  const char* slash = strrchr(path, '/');
  if (slash == NULL) return 0;
  snprintf(out, size, "%.*s%s%s", (int)(slash - path), path, separator, slash + 1);
  return 1;
}

/* The speed of a source stays its own while sources before it are unloaded.
   The capture is loaded under path spellings of its own each time. */
static void speeds_while_sources_before_go(const char* capture) {
  enum { kReaders = 4, kRounds = 60 };
  speed_reader reader;
  int round, i;
  pthread_mutex_init(&reader.mu, NULL);
  reader.wrong = 0;
  for (round = 0; round < kRounds; ++round) {
    pthread_t threads[kReaders];
    char first[900], second[900], third[900];
    uint64_t a = 0, b = 0, c = 0;
    /* Three spellings of one file: the configuration tells entries by their text. */
    if (!respell(first, sizeof first, capture, "/") || !respell(second, sizeof second, capture, "/./") ||
        !respell(third, sizeof third, capture, "//")) {
      fprintf(stderr, "the capture's path has no folder: %s\n", capture);
      host_failed();
      return;
    }
    CHECK_CODE(0, OrvaneReplayLoadPcap(first, ORVANE_PCAP_START_PAUSED | ORVANE_PCAP_START_WITHOUT_INDEX, &a));
    CHECK_CODE(0, OrvaneReplayLoadPcap(second, ORVANE_PCAP_START_PAUSED | ORVANE_PCAP_START_WITHOUT_INDEX, &b));
    CHECK_CODE(0, OrvaneReplayLoadPcap(third, ORVANE_PCAP_START_PAUSED | ORVANE_PCAP_START_WITHOUT_INDEX, &c));
    CHECK_CODE(0, OrvaneReplaySetSpeed(b, 200));
    CHECK_CODE(0, OrvaneReplaySetSpeed(c, 300));
    reader.handle = b;
    reader.reads = 0;
    for (i = 0; i < kReaders; ++i) pthread_create(&threads[i], NULL, read_speeds, &reader);
    CHECK_CODE(0, OrvaneReplayUnloadPcap(a));
    pthread_mutex_lock(&reader.mu);
    reader.handle = 0;
    pthread_mutex_unlock(&reader.mu);
    for (i = 0; i < kReaders; ++i) pthread_join(threads[i], NULL);
    CHECK_CODE(0, OrvaneReplayUnloadAll());
  }
  if (reader.wrong != 0) {
    fprintf(stderr, "%d speed reads gave another source's speed or none\n", reader.wrong);
    host_failed();
  }
  pthread_mutex_destroy(&reader.mu);
}

static void positions_and_lengths_are_real(const char* capture) {
  char corrupt[700];
  int load;
  for (load = 0; load < 20; ++load) {
    uint64_t handle = 0;
    int64_t position;
    CHECK_CODE(0, OrvaneReplayLoadPcap(capture, 0, &handle));
    position = OrvaneReplayGetSeekPosition(handle);
    if (position < 0 || position > CAPTURE_LENGTH_US) {
      fprintf(stderr, "position %lld straight after the load\n", (long long)position);
      host_failed();
    }
    CHECK_CODE(0, OrvaneReplayUnloadPcap(handle));
  }
  /* Record 5 of 10 claims no bytes: the next "record" is read from its data. */
  path_in_dir(corrupt, sizeof corrupt, "corrupt.pcap");
  write_capture(corrupt, 10, 65535, 5, 0);
  {
    uint64_t handle = 0;
    int64_t length;
    CHECK_CODE(0, OrvaneReplayLoadPcap(corrupt, ORVANE_PCAP_START_PAUSED, &handle));
    length = OrvaneReplayGetLength(handle);
    if (length != 5000) {
      fprintf(stderr, "length %lld of a capture with a corrupt record\n", (long long)length);
      host_failed();
    }
    CHECK_CODE(0, OrvaneReplayUnloadPcap(handle));
  }
}

int main(int argc, char** argv) {
  char log_path[700];
  if (argc != 2) {
    fprintf(stderr, "usage: source_control_test CAPTURE\n");
    return 2;
  }
  if (!host_make_temp_dir(dir, sizeof dir, "velorin-sources")) return 2;
  host_setenv("HOME", dir);
  host_unsetenv("XDG_CACHE_HOME");
  snprintf(log_path, sizeof log_path, "%s/.cache/sdk/sdk.log", dir);

  CHECK_CODE(0, OrvaneInitialize());
  callbacks_calling_source_control(argv[1]);
  short_captures_load_and_play_whole();
  positions_and_lengths_are_real(argv[1]);
  speeds_while_sources_before_go(argv[1]);
  files_that_are_no_captures();
  host_watch("deinitialize", 60);
  CHECK_CODE(0, OrvaneDeinitialize()); /* flushes the log */
  host_unwatch();
  reasons_in_log(log_path);

  host_remove_tree(dir);
  return host_exit_status();
}
