/* The source-control, callback and sensor-query exports as a host uses them:
   a plain C99 program that links libvelorin and calls exported functions only.

     io_exports_test CAPTURE OTHER_CAPTURE

   Both captures hold one second of one sensor's traffic (make_capture). */
#define _POSIX_C_SOURCE 200809L

#include <string.h>
#include <velorin.h>

#include "c_host_support.h"

#define CAPTURE_PACKETS 1000u
#define CAPTURE_POINTS 99000u /* 990 point packets of 100 points */
#define CAPTURE_SERIAL 40123u
#define CAPTURE_MODEL 25u
#define POINTS_PER_FRAME 9900u /* 99 point packets between information packets */
#define LOOPBACK_HANDLE 0x7F0000017F000001ull

static const char* capture;
static const char* other_capture;

/* ---- what the callbacks saw */

static counter packets = COUNTER_INIT;
static counter marked_loopback_packets = COUNTER_INIT;
static counter other_user_seen = COUNTER_INIT;
static counter infos = COUNTER_INIT;
static counter frames = COUNTER_INIT;
static counter mixed_frames = COUNTER_INIT;
static pthread_mutex_t info_mu = PTHREAD_MUTEX_INITIALIZER;
static OrvaneSensorInformation last_info;

typedef struct points_user {
  counter points;
  counter batches;
} points_user;
static points_user first_user = {COUNTER_INIT, COUNTER_INIT};
static points_user second_user = {COUNTER_INIT, COUNTER_INIT};

static void on_packet(uint64_t handle, int64_t timestamp, const uint8_t* data, size_t size, void* user) {
  (void)timestamp;
  counter_add(&packets, 1);
  if (user != NULL) counter_add(&other_user_seen, 1);
  if (handle == LOOPBACK_HANDLE && size == 8 && memcmp(data, "loopback", 8) == 0) {
    counter_add(&marked_loopback_packets, 1);
  }
}

static void on_info(uint64_t handle, const OrvaneSensorInformation* info, void* user) {
  (void)handle, (void)user;
  pthread_mutex_lock(&info_mu);
  last_info = *info;
  pthread_mutex_unlock(&info_mu);
  counter_add(&infos, 1);
}

static void on_points(uint64_t handle, int64_t timestamp, size_t n, const OrvanePointEx* points, void* user) {
  points_user* u = (points_user*)user;
  (void)handle, (void)timestamp, (void)points;
  counter_add(&u->points, n);
  counter_add(&u->batches, 1);
}

static uint64_t first_frame_sizes[5];

static void on_frame(uint64_t handle, int64_t timestamp, size_t n, const OrvanePointEx* points, void* user) {
  uint64_t k = counter_get(&frames);
  (void)handle, (void)timestamp, (void)user;
  if (k < 5) first_frame_sizes[k] = n;
  /* A parity frame never mixes the two values of the parity bit. */
  if (n > 0 && (points[0].flags & 0x4) != (points[n - 1].flags & 0x4)) counter_add(&mixed_frames, 1);
  counter_add(&frames, 1);
}

static void on_panic(uint64_t handle, const OrvanePanicMessage* message, void* user) {
  (void)handle, (void)message, (void)user;
}

static uint64_t packets_target;
static int packets_reached(void* arg) {
  (void)arg;
  return counter_get(&packets) >= packets_target;
}

/* ---- cases */

static void null_arguments_and_no_instance(void) {
  OrvaneSensorInformation info;
  uint64_t handle = 0;
  CHECK_CODE(-8, OrvaneStartNetworkingUnicast(NULL, 8808));
  CHECK_CODE(-8, OrvaneStartNetworkingMulticast(NULL, "127.0.0.1", 8808));
  CHECK_CODE(-8, OrvaneStartNetworkingMulticast("239.1.2.3", NULL, 8808));
  CHECK_CODE(-8, OrvaneReplayLoadPcap(NULL, 0, &handle));
  CHECK_CODE(-8, OrvaneReplayLoadPcap(capture, 0, NULL));
  CHECK_CODE(-8, OrvaneRegisterParser(NULL, NULL));
  CHECK_CODE(-8, OrvaneListenSensorInfo(NULL, NULL));
  CHECK_CODE(-8, OrvaneListenPointsEx(NULL, NULL));
  CHECK_CODE(-8, OrvaneListenFramesEx(0, NULL, NULL));
  CHECK_CODE(-8, OrvaneListenPanic(NULL, NULL));
  CHECK_CODE(-8, OrvaneUnregisterParser(NULL));
  CHECK_CODE(-8, OrvaneUnlistenSensorInfo(NULL));
  CHECK_CODE(-8, OrvaneUnlistenPointsEx(NULL));
  CHECK_CODE(-8, OrvaneUnlistenFramesEx(NULL));
  CHECK_CODE(-8, OrvaneUnlistenPanic(NULL));
  CHECK_CODE(-8, OrvaneGetSensorInformationByIndex(0, NULL));
  CHECK_CODE(-8, OrvaneGetSensorInformation(1, NULL));
  CHECK_CODE(-8, OrvaneGetSensorInformationBySerialNumber(1, NULL));

  CHECK_CODE(-10, OrvaneStartNetworking());
  CHECK_CODE(-10, OrvaneStartNetworkingOnPort(8808));
  CHECK_CODE(-10, OrvaneStartNetworkingUnicast("127.0.0.1", 8808));
  CHECK_CODE(-10, OrvaneStopNetworking());
  CHECK_CODE(-10, OrvaneReplayLoadPcap(capture, 0, &handle));
  CHECK_CODE(-10, OrvaneReplayUnloadPcap(1));
  CHECK_CODE(-10, OrvaneReplayUnloadAll());
  CHECK_CODE(-10, OrvaneRegisterParser(on_packet, NULL));
  CHECK_CODE(-10, OrvaneListenFramesEx(0, on_frame, NULL));
  CHECK_CODE(-10, OrvaneUnlistenPointsEx(on_points));
  CHECK_CODE(-10, OrvaneGetSensorCount());
  CHECK_CODE(-10, OrvaneGetSensorInformationByIndex(0, &info));
  CHECK(handle == 0);
}

static void queries_without_sensors(void) {
  OrvaneSensorInformation info, untouched;
  memset(&info, 0x5A, sizeof info);
  memcpy(&untouched, &info, sizeof info);
  CHECK_CODE(0, OrvaneGetSensorCount());
  CHECK_CODE(-4, OrvaneGetSensorInformationByIndex(0, &info));
  CHECK_CODE(-4, OrvaneGetSensorInformationByIndex((size_t)-1, &info));
  CHECK_CODE(-4, OrvaneGetSensorInformation(12345, &info));
  CHECK_CODE(-4, OrvaneGetSensorInformationBySerialNumber(CAPTURE_SERIAL, &info));
  CHECK(memcmp(&info, &untouched, sizeof info) == 0);
}

static void unsupported_aggregation_modes(void) {
  CHECK_CODE(-1, OrvaneListenFramesEx(1, on_frame, NULL));
  CHECK_CODE(-1, OrvaneListenFramesEx(-1, on_frame, NULL));
  CHECK_CODE(-1, OrvaneListenFramesEx(50000, on_frame, NULL));
  CHECK_CODE(0, OrvaneUnlistenFramesEx(on_frame)); /* never registered: still 0 */
}

static int first_pass_delivered(void* arg) {
  (void)arg;
  return counter_get(&packets) >= CAPTURE_PACKETS && counter_get(&first_user.points) >= CAPTURE_POINTS &&
         counter_get(&second_user.points) >= CAPTURE_POINTS && counter_get(&frames) >= 5;
}

static void replayed_capture_reaches_every_callback(void) {
  uint64_t source = 0, again = 0, unwritten = 77, points_before, k;
  OrvaneSensorInformation info;

  CHECK_CODE(0, OrvaneRegisterParser(on_packet, NULL));
  CHECK_CODE(0, OrvaneListenSensorInfo(on_info, NULL));
  /* One callback twice, with two user pointers: both registrations deliver. */
  CHECK_CODE(0, OrvaneListenPointsEx(on_points, &first_user));
  CHECK_CODE(0, OrvaneListenPointsEx(on_points, &second_user));
  CHECK_CODE(0, OrvaneListenFramesEx(0, on_frame, NULL));
  CHECK_CODE(0, OrvaneListenPanic(on_panic, NULL));

  CHECK_CODE(-12, OrvaneReplayLoadPcap("/nonexistent/capture.pcap", 0, &unwritten));
  CHECK(unwritten == 77);
  CHECK_CODE(-12, OrvaneReplayUnloadPcap(12345));

  /* Restarting at its end, the replay (and with it the sensor) stays. */
  REQUIRE_CODE(0, OrvaneReplayLoadPcap(capture, ORVANE_PCAP_AUTO_RESTART, &source));
  CHECK_CODE(0, OrvaneReplayLoadPcap(capture, ORVANE_PCAP_START_PAUSED, &again));
  CHECK(source != 0 && again == source);

  REQUIRE(eventually(first_pass_delivered, NULL));
  /* Counted as a mismatch, not compared with the packet count: the replay
     goes on while the two counts would be read one after the other. */
  CHECK(counter_get(&other_user_seen) == 0);
  CHECK(counter_get(&infos) >= 1);
  CHECK(counter_get(&mixed_frames) == 0);
  /* The first frame may begin before the sensor was known; the next ones
     span the 99 point packets between two information packets. */
  for (k = 1; k < 5; ++k) CHECK(first_frame_sizes[k] == POINTS_PER_FRAME);

  CHECK_CODE(1, OrvaneGetSensorCount());
  CHECK_CODE(0, OrvaneGetSensorInformationByIndex(0, &info));
  CHECK(info.serial_number == CAPTURE_SERIAL && info.model == CAPTURE_MODEL);
  CHECK_CODE(-4, OrvaneGetSensorInformationByIndex(1, &info));
  CHECK_CODE(0, OrvaneGetSensorInformation(info.handle, &info));
  CHECK(info.serial_number == CAPTURE_SERIAL);
  CHECK_CODE(0, OrvaneGetSensorInformationBySerialNumber(CAPTURE_SERIAL, &info));
  CHECK(info.model == CAPTURE_MODEL);
  CHECK_CODE(-4, OrvaneGetSensorInformationBySerialNumber(CAPTURE_SERIAL + 1, &info));
  pthread_mutex_lock(&info_mu);
  CHECK(last_info.serial_number == CAPTURE_SERIAL && last_info.handle == info.handle);
  pthread_mutex_unlock(&info_mu);

  /* One unregistration stops both registrations of the callback: a further
     pass of the replay adds no points. */
  CHECK_CODE(0, OrvaneUnlistenPointsEx(on_points));
  points_before = counter_get(&first_user.points) + counter_get(&second_user.points);
  packets_target = counter_get(&packets) + CAPTURE_PACKETS;
  CHECK(eventually(packets_reached, NULL));
  CHECK(counter_get(&first_user.points) + counter_get(&second_user.points) == points_before);

  CHECK_CODE(0, OrvaneUnregisterParser(on_packet));
  CHECK_CODE(0, OrvaneUnlistenSensorInfo(on_info));
  CHECK_CODE(0, OrvaneUnlistenFramesEx(on_frame));
  CHECK_CODE(0, OrvaneUnlistenPanic(on_panic));
  CHECK_CODE(0, OrvaneReplayUnloadPcap(source));
  CHECK_CODE(-12, OrvaneReplayUnloadPcap(source));
}

static uint16_t loopback_port;
static int loopback_received(void* arg) {
  (void)arg;
  host_send_to_loopback(loopback_port, "loopback", 8);
  return counter_get(&marked_loopback_packets) > 0;
}

static void loopback_udp_into_a_unicast_source(void) {
  uint64_t first = 0, second = 0, again = 0;
  loopback_port = host_free_loopback_port();
  CHECK_CODE(-6, OrvaneStartNetworkingUnicast("not an address", loopback_port));
  /* A group that is no multicast group (the interface's address given
     twice): refused at once, not left to fail when the socket opens after
     the call has returned. */
  CHECK_CODE(-6, OrvaneStartNetworkingMulticast("127.0.0.1", "127.0.0.1", loopback_port));
  CHECK_CODE(0, OrvaneRegisterParser(on_packet, NULL));
  CHECK_CODE(0, OrvaneStartNetworkingUnicast("127.0.0.1", loopback_port));
  CHECK(eventually(loopback_received, NULL));

  /* Networking started before two pcaps: every update restarts the network
     source under a new handle, yet each file keeps its own, and unloading the
     first file leaves reception running. */
  CHECK_CODE(0, OrvaneReplayLoadPcap(capture, ORVANE_PCAP_START_PAUSED, &first));
  CHECK_CODE(0, OrvaneReplayLoadPcap(other_capture, ORVANE_PCAP_START_PAUSED, &second));
  CHECK(first != 0 && second != 0 && first != second);
  CHECK_CODE(0, OrvaneReplayLoadPcap(capture, 0, &again));
  CHECK(again == first);
  CHECK_CODE(0, OrvaneReplayUnloadPcap(first));
  pthread_mutex_lock(&marked_loopback_packets.mu);
  marked_loopback_packets.value = 0;
  pthread_mutex_unlock(&marked_loopback_packets.mu);
  CHECK(eventually(loopback_received, NULL));
  CHECK_CODE(0, OrvaneReplayLoadPcap(other_capture, 0, &again));
  CHECK(again == second);
  CHECK_CODE(0, OrvaneReplayUnloadPcap(second));

  CHECK_CODE(0, OrvaneStopNetworking());
  CHECK_CODE(0, OrvaneStopNetworking()); /* nothing to stop: still an update, still 0 */
  CHECK_CODE(0, OrvaneUnregisterParser(on_packet));
}

/* Two host threads loading different captures at once: neither edit is lost,
   so both handles stay valid until unloaded. */
typedef struct load_job {
  const char* path;
  uint64_t handle;
  int32_t code;
  pthread_barrier_t* start;
} load_job;

static void* load(void* arg) {
  load_job* job = (load_job*)arg;
  pthread_barrier_wait(job->start);
  job->code = OrvaneReplayLoadPcap(job->path, ORVANE_PCAP_START_PAUSED, &job->handle);
  return NULL;
}

static void concurrent_loads_keep_both_entries(void) {
  int round;
  for (round = 0; round < 5; ++round) {
    pthread_barrier_t start;
    pthread_t a, b;
    load_job ja = {NULL, 0, -100, NULL}, jb = {NULL, 0, -100, NULL};
    ja.path = capture, jb.path = other_capture;
    ja.start = jb.start = &start;
    pthread_barrier_init(&start, NULL, 2);
    pthread_create(&a, NULL, load, &ja);
    pthread_create(&b, NULL, load, &jb);
    pthread_join(a, NULL);
    pthread_join(b, NULL);
    pthread_barrier_destroy(&start);
    CHECK(ja.code == 0 && jb.code == 0 && ja.handle != jb.handle);
    CHECK_CODE(0, OrvaneReplayUnloadPcap(ja.handle));
    CHECK_CODE(0, OrvaneReplayUnloadPcap(jb.handle));
  }
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: io_exports_test CAPTURE OTHER_CAPTURE\n");
    return 2;
  }
  capture = argv[1];
  other_capture = argv[2];

  null_arguments_and_no_instance();
  REQUIRE_CODE(0, OrvaneInitialize());
  queries_without_sensors();
  unsupported_aggregation_modes();
  replayed_capture_reaches_every_callback();
  loopback_udp_into_a_unicast_source();
  concurrent_loads_keep_both_entries();
  CHECK_CODE(0, OrvaneDeinitialize());

  return host_exit_status();
}
