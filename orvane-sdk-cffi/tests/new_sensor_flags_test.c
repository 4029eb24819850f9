/* The control flags a host stores before a sensor exists reach that sensor
   when it appears: a plain C99 program that links libvelorin and calls
   exported functions only.

     new_sensor_flags_test CAPTURE CALIBRATION

   CAPTURE holds one second of a Zenth sensor's traffic (make_capture with
   "zenth"): point packets whose every channel carries a time-of-flight
   intensity and an ambient value, with a frame parity that flips every
   100 ms of sensor time. It is replayed over and over, as the sensor's
   calibrator may take longer than one pass to start. CALIBRATION is a Zenth
   calibration file, copied into the documents folder of a private HOME where
   the library looks for it: a Zenth sensor's points make no frames without
   one. Bit 0 of the word picks the intensity, and a point whose intensity is
   not the time-of-flight one carries flag 0x8000. */
#define _POSIX_C_SOURCE 200809L

#include <velorin.h>

#include "c_host_support.h"

#define AMBIENT_FLAG 0x8000u
/* Frames after the calibrator started, about nine a second; of the time of
   flight cases, frames after the sensor took the word, which may come only
   after some ambient ones. */
#define MIN_FRAMES 6u
#define SERIAL "33017" /* the sensor of make_capture's Zenth capture */

static const char* capture;

/* What each frame's points carried: only ambient intensities, only
   time-of-flight ones, or both. */
enum frame_kind { AMBIENT, TOF, MIXED };

typedef struct tally {
  size_t count;
  size_t of_kind[3];
  size_t ambient_after_tof; /* ambient frames after the first time-of-flight one */
  enum frame_kind last;
} tally;

typedef struct frames_seen {
  pthread_mutex_t mu;
  tally t;
} frames_seen;

static frames_seen seen = {PTHREAD_MUTEX_INITIALIZER, {0, {0, 0, 0}, 0, AMBIENT}};
static const tally no_frames = {0, {0, 0, 0}, 0, AMBIENT};

static void on_frame(uint64_t handle, int64_t timestamp, size_t n, const OrvanePointEx* points, void* user) {
  frames_seen* s = (frames_seen*)user;
  size_t i, ambient = 0;
  enum frame_kind kind;
  (void)handle, (void)timestamp;
  if (n == 0) return;
  for (i = 0; i < n; ++i) {
    if (points[i].flags & AMBIENT_FLAG) ++ambient;
  }
  kind = ambient == n ? AMBIENT : ambient == 0 ? TOF : MIXED;
  pthread_mutex_lock(&s->mu);
  if (kind == AMBIENT && s->t.of_kind[TOF] > 0) ++s->t.ambient_after_tof;
  ++s->t.of_kind[kind];
  ++s->t.count;
  s->t.last = kind;
  pthread_mutex_unlock(&s->mu);
}

typedef struct flags_case {
  const char* name;
  int set; /* 0: the word OrvaneInitialize stores */
  uint32_t word;
  int tof; /* 1: bit 0 asks for time-of-flight intensities */
} flags_case;

static int enough_frames(void* c) {
  size_t n;
  pthread_mutex_lock(&seen.mu);
  n = ((const flags_case*)c)->tof ? seen.t.of_kind[TOF] : seen.t.count;
  pthread_mutex_unlock(&seen.mu);
  return n >= MIN_FRAMES;
}

static const flags_case cases[] = {
    {"initial word 0x12", 0, 0x12, 0},
    {"0x1E: ambient, both returns, normal", 1, 0x1E, 0},
    {"0x13: time of flight, first return, main only", 1, 0x13, 1},
    {"0x07: time of flight, both returns, normal", 1, 0x07, 1},
};

static void the_sensor_gets_the_stored_word(const flags_case* c) {
  uint64_t handle = 0;
  tally got;
  pthread_mutex_lock(&seen.mu);
  seen.t = no_frames;
  pthread_mutex_unlock(&seen.mu);

  REQUIRE_CODE(0, OrvaneInitialize());
  /* No sensor exists yet: the word is only stored. */
  if (c->set) CHECK_CODE(0, OrvaneSetSdkControlFlags(c->word));
  CHECK(OrvaneGetSdkControlFlags() == c->word);
  REQUIRE_CODE(0, OrvaneListenFramesEx(ORVANE_FRAMES_BY_PARITY, on_frame, &seen));
  REQUIRE_CODE(0, OrvaneReplayLoadPcap(capture, ORVANE_PCAP_AUTO_RESTART, &handle));
  CHECK(eventually(enough_frames, (void*)c));
  CHECK_CODE(0, OrvaneDeinitialize());

  pthread_mutex_lock(&seen.mu);
  got = seen.t;
  pthread_mutex_unlock(&seen.mu);
  /* A frame that began before the set-up may still be ambient; the sensor
     ends with the stored word and keeps it. */
  if (c->tof ? got.last != TOF || got.ambient_after_tof != 0 : got.of_kind[TOF] + got.of_kind[MIXED] != 0) {
    fprintf(stderr,
            "%s: of %u frames %u ambient, %u time of flight, %u mixed; %u ambient after time of flight; "
            "the last %s\n",
            c->name, (unsigned)got.count, (unsigned)got.of_kind[AMBIENT], (unsigned)got.of_kind[TOF],
            (unsigned)got.of_kind[MIXED], (unsigned)got.ambient_after_tof,
            got.last == TOF ? "time of flight" : got.last == AMBIENT ? "ambient" : "mixed");
    host_failed();
  }
}

/* Copies `from` to `to`; 0 when it could not. */
static int copy_file(const char* from, const char* to) {
  char buffer[4096];
  size_t n;
  int ok = 1;
  FILE* in = fopen(from, "rb");
  FILE* out = in != NULL ? fopen(to, "wb") : NULL;
  if (out == NULL) {
    if (in != NULL) fclose(in);
    return 0;
  }
  while ((n = fread(buffer, 1, sizeof buffer, in)) > 0) ok &= fwrite(buffer, 1, n, out) == n;
  ok &= !ferror(in);
  fclose(in);
  return fclose(out) == 0 && ok;
}

/* A HOME whose documents folder holds the sensor's calibration; 0 when it
   could not be made. */
static int make_home(char* home, size_t size, const char* calibration) {
  char path[1024];
  FILE* dirs;
  if (!host_make_temp_dir(home, size, "velorin-flags")) return 0;
  host_setenv("HOME", home);
  host_unsetenv("XDG_CACHE_HOME");
  host_unsetenv("XDG_CONFIG_HOME");
  snprintf(path, sizeof path, "%s/.config", home);
  if (host_mkdir(path) != 0) return 0;
  snprintf(path, sizeof path, "%s/.config/user-dirs.dirs", home);
  dirs = fopen(path, "w");
  if (dirs == NULL) return 0;
  fputs("XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n", dirs);
  if (fclose(dirs) != 0) return 0;
  snprintf(path, sizeof path, "%s/Documents", home);
  if (host_mkdir(path) != 0) return 0;
  snprintf(path, sizeof path, "%s/Documents/Orvane", home);
  if (host_mkdir(path) != 0) return 0;
  snprintf(path, sizeof path, "%s/Documents/Orvane/calibration_" SERIAL ".json", home);
  return copy_file(calibration, path);
}

int main(int argc, char** argv) {
  char home[512];
  size_t i;
  if (argc != 3) {
    fprintf(stderr, "usage: new_sensor_flags_test CAPTURE CALIBRATION\n");
    return 2;
  }
  capture = argv[1];
  if (!make_home(home, sizeof home, argv[2])) {
    fprintf(stderr, "could not make a home with the calibration %s\n", argv[2]);
    return 2;
  }
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) the_sensor_gets_the_stored_word(&cases[i]);
  host_remove_tree(home);
  return host_exit_status();
}
