/* Many sensors at once, and hostile information traffic, must never stall the
   library: every sensor is seen, frames keep flowing, the queries answer and
   OrvaneDeinitialize returns. Plain C99 host program.

     many_sensors_test MODE CAPTURE

   CAPTURE holds every sensor of the fleet (make_fleet_capture: sensor s sends
   from 10.1.0.(s + 1) with serial number 60000 + s). MODE is one of
     replay   the capture is replayed;
     live     its packets go over loopback UDP, sensor s sending from 127.0.0.(10 + s);
     replace  a few sensors of the fleet run live while four addresses send
              information packets whose serial number changes with every packet;
     hostile  the same few sensors, while 64 addresses send random datagrams and
              mutated information packets (HOSTILE_SEED repeats a run).
   A stalled library blocks the calls themselves: a watchdog ends the program
   with the step it was stuck in when a step takes far longer than it needs. */
#define _GNU_SOURCE

#include <velorin.h>

#include "c_host_support.h"

enum { kMaxSensors = 240, kMaxHandles = 1024, kSteadySensors = 8, kRenumbered = 4, kHostileSenders = 64 };

/* ---- frames per sensor handle */

static pthread_mutex_t tally_mu = PTHREAD_MUTEX_INITIALIZER;
static uint64_t tally_handles[kMaxHandles];
static uint64_t tally_frames[kMaxHandles];
static size_t tally_size;

static void on_frame(uint64_t handle, int64_t timestamp, size_t n_points, const OrvanePointEx* points, void* user) {
  size_t i;
  (void)timestamp, (void)n_points, (void)points, (void)user;
  pthread_mutex_lock(&tally_mu);
  for (i = 0; i < tally_size && tally_handles[i] != handle; ++i) {
  }
  if (i == tally_size && tally_size < kMaxHandles) tally_handles[tally_size++] = handle;
  if (i < tally_size) ++tally_frames[i];
  pthread_mutex_unlock(&tally_mu);
}

static void tally_reset(void) {
  pthread_mutex_lock(&tally_mu);
  tally_size = 0;
  memset(tally_frames, 0, sizeof tally_frames);
  pthread_mutex_unlock(&tally_mu);
}

/* Handles with frames now, and the frames of them all. */
static size_t tally_read(uint64_t* total) {
  size_t n, i;
  pthread_mutex_lock(&tally_mu);
  n = tally_size;
  *total = 0;
  for (i = 0; i < n; ++i) *total += tally_frames[i];
  pthread_mutex_unlock(&tally_mu);
  return n;
}

/* ---- the capture: every UDP payload with the sensor that sent it */

typedef struct packet {
  uint8_t* data;
  size_t size;
  int sensor;
} packet;

static packet* packets;
static size_t packet_count;
static int fleet_size;

static uint32_t read_le32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static int load_capture(const char* path) {
  uint8_t header[24], record[16];
  size_t capacity = 0;
  FILE* f = fopen(path, "rb");
  if (f == NULL || fread(header, 1, sizeof header, f) != sizeof header) return 0;
  while (fread(record, 1, sizeof record, f) == sizeof record) {
    const uint32_t size = read_le32(record + 8);
    uint8_t* frame = (uint8_t*)malloc(size);
    uint32_t sender;
    if (frame == NULL || size < 42 || fread(frame, 1, size, f) != size) return 0;
    sender = (uint32_t)frame[26] << 24 | (uint32_t)frame[27] << 16 | (uint32_t)frame[28] << 8 | frame[29];
    if (sender <= 0x0A010000u || sender > 0x0A010000u + kMaxSensors) return 0;
    if (packet_count == capacity) {
      capacity = capacity == 0 ? 4096 : 2 * capacity;
      packets = (packet*)realloc(packets, capacity * sizeof *packets);
      if (packets == NULL) return 0;
    }
    packets[packet_count].size = size - 42;
    packets[packet_count].data = (uint8_t*)malloc(size - 42 + 1);
    memcpy(packets[packet_count].data, frame + 42, size - 42);
    packets[packet_count].sensor = (int)(sender - 0x0A010001u);
    if (packets[packet_count].sensor + 1 > fleet_size) fleet_size = packets[packet_count].sensor + 1;
    ++packet_count;
    free(frame);
  }
  fclose(f);
  return packet_count > 0;
}

static int is_info(const packet* p) { return p->size >= 16 && memcmp(p->data, "INFZ", 4) == 0; }

/* ---- loopback senders */

static uint16_t port;

static host_socket bound_socket(uint32_t address) {
  struct sockaddr_in a;
  host_socket fd = host_udp_socket();
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  if (bind(fd, (struct sockaddr*)&a, sizeof a) != 0) {
    perror("bind");
    host_failed();
  }
  return fd;
}

static void send_to_library(host_socket fd, const void* data, size_t size) {
  struct sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)sendto(fd, data, size, 0, (struct sockaddr*)&to, sizeof to);
}

static void pause_us(long us) {
  struct timespec nap;
  nap.tv_sec = 0;
  nap.tv_nsec = us * 1000;
  nanosleep(&nap, NULL);
}

/* The fleet's packets, sensors [0, sensors), round after round until told to
   stop: sensor s sends from 127.0.0.(10 + s). */
typedef struct fleet_sender {
  pthread_t thread;
  int sensors;
  volatile int stop;
  pthread_mutex_t mu;
} fleet_sender;

static void* send_fleet(void* arg) {
  fleet_sender* self = (fleet_sender*)arg;
  host_socket fds[kMaxSensors];
  size_t i = 0;
  int s;
  for (s = 0; s < self->sensors; ++s) fds[s] = bound_socket(0x7F00000Au + (uint32_t)s);
  for (;;) {
    int stop;
    pthread_mutex_lock(&self->mu);
    stop = self->stop;
    pthread_mutex_unlock(&self->mu);
    if (stop) break;
    if (packets[i].sensor < self->sensors) send_to_library(fds[packets[i].sensor], packets[i].data, packets[i].size);
    /* A little faster than the capture's own pace (64 of its packets take
       5 ms at 128 sensors of 100 a second); loss in the kernel is no fault here. */
    i = (i + 1) % packet_count;
    if (i % 64 == 0) pause_us(4000);
  }
  for (s = 0; s < self->sensors; ++s) host_close_socket(fds[s]);
  return NULL;
}

static void fleet_start(fleet_sender* f, int sensors) {
  f->sensors = sensors;
  f->stop = 0;
  pthread_mutex_init(&f->mu, NULL);
  pthread_create(&f->thread, NULL, send_fleet, f);
}

static void fleet_stop(fleet_sender* f) {
  pthread_mutex_lock(&f->mu);
  f->stop = 1;
  pthread_mutex_unlock(&f->mu);
  pthread_join(f->thread, NULL);
  pthread_mutex_destroy(&f->mu);
}

/* ---- waits; every query below blocks when the library has stalled */

typedef struct want {
  size_t handles;
  int sensors; /* OrvaneGetSensorCount, or -1 for any */
} want;

static int frames_from(void* arg) {
  const want* w = (const want*)arg;
  uint64_t total;
  if (tally_read(&total) < w->handles) return 0;
  return w->sensors < 0 || OrvaneGetSensorCount() == w->sensors;
}

/* Frames keep coming: `more` frames after the call, within `seconds`. */
static int frames_grow_within(double seconds, uint64_t more) {
  uint64_t before, now;
  double until = host_now() + seconds;
  tally_read(&before);
  do {
    pause_us(2000);
    tally_read(&now);
    if (now >= before + more) return 1;
    (void)OrvaneGetSensorCount();
  } while (host_now() < until);
  return 0;
}

/* A stalled library gives no frame at all; a fleet under the thread checker on
   a loaded machine gives a few per second, so the window is wide. */
static int frames_grow(uint64_t more) { return frames_grow_within(90.0, more); }

/* ---- modes */

static const char* capture_path;

static void replayed_fleet(void) {
  uint64_t source = 0;
  want all;
  all.handles = (size_t)fleet_size;
  all.sensors = fleet_size;
  host_watch("loading the capture", 30);
  CHECK_CODE(0, OrvaneReplayLoadPcap(capture_path, ORVANE_PCAP_AUTO_RESTART, &source));
  /* A fleet's first frames take long under the thread checker beside other tests. */
  host_watch("every replayed sensor giving frames", 150);
  if (!eventually_within(140.0, frames_from, &all)) {
    uint64_t total;
    fprintf(stderr, "frames from %zu of %d replayed sensors\n", tally_read(&total), fleet_size);
    host_failed();
  }
  host_watch("frames still flowing", 100);
  CHECK(frames_grow((uint64_t)fleet_size));
  host_watch("unloading the replay", 30);
  CHECK_CODE(0, OrvaneReplayUnloadAll());
}

static void live_fleet(void) {
  fleet_sender fleet;
  want all;
  all.handles = (size_t)fleet_size;
  all.sensors = fleet_size;
  host_watch("starting network reception", 30);
  CHECK_CODE(0, OrvaneStartNetworkingUnicast("127.0.0.1", port));
  fleet_start(&fleet, fleet_size);
  /* A fleet's first frames take long under the thread checker beside other tests. */
  host_watch("every live sensor giving frames", 150);
  if (!eventually_within(140.0, frames_from, &all)) {
    uint64_t total;
    fprintf(stderr, "frames from %zu of %d live sensors\n", tally_read(&total), fleet_size);
    host_failed();
  }
  host_watch("frames still flowing", 100);
  CHECK(frames_grow((uint64_t)fleet_size));
  fleet_stop(&fleet);
}

/* The first information packet of sensor 0, to be renumbered. */
static const packet* first_info(void) {
  size_t i;
  for (i = 0; i < packet_count; ++i) {
    if (packets[i].sensor == 0 && is_info(&packets[i])) return &packets[i];
  }
  return NULL;
}

static void put_le32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v, p[1] = (uint8_t)(v >> 8), p[2] = (uint8_t)(v >> 16), p[3] = (uint8_t)(v >> 24);
}

static uint32_t serial_of(uint32_t address) {
  OrvaneSensorInformation info;
  int32_t count = OrvaneGetSensorCount();
  size_t i;
  for (i = 0; count > 0 && i < (size_t)count; ++i) {
    if (OrvaneGetSensorInformationByIndex(i, &info) != 0) continue;
    if ((uint32_t)info.handle == address || (uint32_t)info.handle == htonl(address)) return info.serial_number;
  }
  return 0;
}

static void replaced_sensors(void) {
  enum { kRenumbers = 600 };
  const packet* info = first_info();
  uint8_t copy[2048];
  host_socket fds[kRenumbered];
  fleet_sender fleet;
  want steady;
  int r, k;
  steady.handles = kSteadySensors;
  steady.sensors = -1;
  CHECK(info != NULL && info->size <= sizeof copy);
  if (info == NULL || info->size > sizeof copy) return;
  memcpy(copy, info->data, info->size);
  host_watch("starting network reception", 30);
  CHECK_CODE(0, OrvaneStartNetworkingUnicast("127.0.0.1", port));
  fleet_start(&fleet, kSteadySensors);
  host_watch("the steady sensors giving frames", 60);
  CHECK(eventually(frames_from, &steady));

  /* Every packet from each of these addresses names another sensor. */
  host_watch("sensors replaced at a high rate", 60);
  for (r = 0; r < kRenumbered; ++r) fds[r] = bound_socket(0x7F000200u + (uint32_t)r);
  for (k = 0; k < kRenumbers; ++k) {
    for (r = 0; r < kRenumbered; ++r) {
      put_le32(copy + 12, 1000000u * (uint32_t)(r + 1) + (uint32_t)k);
      send_to_library(fds[r], copy, info->size);
    }
    if (k % 8 == 7) pause_us(1000);
  }
  host_watch("frames flowing after the replacements", 100);
  CHECK(frames_grow(4 * kSteadySensors));
  /* The last serial number sent from each address wins, once it got through. */
  host_watch("the last replacement taking hold", 60);
  for (r = 0; r < kRenumbered; ++r) {
    const uint32_t last = 1000000u * (uint32_t)(r + 1) + kRenumbers - 1;
    double until = host_now() + 30.0;
    put_le32(copy + 12, last);
    while (serial_of(0x7F000200u + (uint32_t)r) != last && host_now() < until) {
      send_to_library(fds[r], copy, info->size);
      pause_us(5000);
    }
    CHECK(serial_of(0x7F000200u + (uint32_t)r) == last);
  }
  for (r = 0; r < kRenumbered; ++r) host_close_socket(fds[r]);
  fleet_stop(&fleet);
}

/* xorshift64*: the same seed makes the same run. */
static uint64_t hostile_state;

static uint32_t next_random(void) {
  hostile_state ^= hostile_state >> 12;
  hostile_state ^= hostile_state << 25;
  hostile_state ^= hostile_state >> 27;
  return (uint32_t)((hostile_state * 2685821657736338717ULL) >> 32);
}

/* One hostile datagram into `out`: random bytes, or an information packet of
   the fleet with random serial number and model, flipped bytes, a cut or
   trailing junk. */
static size_t hostile_datagram(uint8_t* out, size_t room) {
  const packet* p;
  size_t size, i, flips;
  const uint32_t kind = next_random() % 6;
  if (kind == 0) {
    size = next_random() % 1500;
    for (i = 0; i < size && i < room; ++i) out[i] = (uint8_t)next_random();
    if (size > 4 && next_random() % 2 == 0) memcpy(out, "INFZ", 4);
    return size < room ? size : room;
  }
  do {
    p = &packets[next_random() % packet_count];
  } while (!is_info(p));
  size = p->size < room ? p->size : room;
  memcpy(out, p->data, size);
  if (kind <= 3) {
    put_le32(out + 12, next_random() % 64); /* few serial numbers: many replacements */
    out[8] = (uint8_t)next_random(), out[9] = (uint8_t)(next_random() % 2);
  }
  if (kind == 3 || kind == 4) {
    for (flips = 1 + next_random() % 8; flips > 0; --flips) out[next_random() % size] ^= (uint8_t)(1 + next_random() % 255);
  }
  if (kind == 4 && next_random() % 2 == 0) size = next_random() % size;
  if (kind == 5) {
    const size_t extra = next_random() % 64;
    for (i = 0; i < extra && size < room; ++i) out[size++] = (uint8_t)next_random();
  }
  return size;
}

static void hostile_traffic(void) {
  enum { kHostileRounds = 300 };
  host_socket fds[kHostileSenders];
  uint8_t datagram[1600];
  fleet_sender fleet;
  want steady;
  int s, round;
  const char* seed_text = getenv("HOSTILE_SEED");
  hostile_state = seed_text != NULL ? strtoull(seed_text, NULL, 0) : (uint64_t)time(NULL) * 0x9E3779B97F4A7C15ULL;
  if (hostile_state == 0) hostile_state = 1;
  fprintf(stderr, "HOSTILE_SEED=%llu\n", (unsigned long long)hostile_state);
  steady.handles = kSteadySensors;
  steady.sensors = -1;

  host_watch("starting network reception", 30);
  CHECK_CODE(0, OrvaneStartNetworkingUnicast("127.0.0.1", port));
  fleet_start(&fleet, kSteadySensors);
  host_watch("the steady sensors giving frames", 60);
  CHECK(eventually(frames_from, &steady));

  host_watch("hostile traffic", 60);
  for (s = 0; s < kHostileSenders; ++s) fds[s] = bound_socket(0x7F000100u + (uint32_t)s);
  for (round = 0; round < kHostileRounds; ++round) {
    for (s = 0; s < kHostileSenders; ++s) {
      const size_t size = hostile_datagram(datagram, sizeof datagram);
      send_to_library(fds[s], datagram, size);
    }
    pause_us(1000);
    if (round % 50 == 49) (void)OrvaneGetSensorCount();
  }
  for (s = 0; s < kHostileSenders; ++s) host_close_socket(fds[s]);
  /* Every refreshed serial number replaces a sensor: under the thread checker
     beside other tests the manager takes long to work that backlog off. */
  host_watch("frames flowing after the hostile traffic", 130);
  CHECK(frames_grow_within(120.0, 4 * kSteadySensors));
  fleet_stop(&fleet);
}

int main(int argc, char** argv) {
  static const struct {
    const char* name;
    void (*run)(void);
  } modes[] = {{"replay", replayed_fleet}, {"live", live_fleet}, {"replace", replaced_sensors}, {"hostile", hostile_traffic}};
  char home[512];
  size_t m;
  if (argc != 3) {
    fprintf(stderr, "usage: many_sensors_test replay|live|replace|hostile CAPTURE\n");
    return 2;
  }
  for (m = 0; m < sizeof modes / sizeof *modes && strcmp(modes[m].name, argv[1]) != 0; ++m) {
  }
  if (m == sizeof modes / sizeof *modes || !load_capture(argv[2]) || fleet_size < kSteadySensors) {
    fprintf(stderr, "many_sensors_test: unknown mode or unreadable capture\n");
    return 2;
  }
  if (!host_make_temp_dir(home, sizeof home, "velorin-many")) return 2;
  host_setenv("HOME", home);
  host_unsetenv("XDG_CACHE_HOME");
  capture_path = argv[2];
  port = host_free_loopback_port();

  host_watch("initializing", 30);
  CHECK_CODE(0, OrvaneInitialize());
  CHECK_CODE(0, OrvaneListenFramesEx(ORVANE_FRAMES_BY_PARITY, on_frame, NULL));
  tally_reset();
  modes[m].run();
  host_watch("deinitializing", 30);
  CHECK_CODE(0, OrvaneDeinitialize());

  host_unwatch();
  host_remove_tree(home);
  for (m = 0; m < packet_count; ++m) free(packets[m].data);
  free(packets);
  return host_exit_status();
}
