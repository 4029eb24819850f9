/* velorin: the C interface of the Orvane lidar SDK. */
/*
 * Every function returns a signed 32-bit result code (0 on success, a negative
 * ORVANE_ERROR_* value on failure) unless its comment says otherwise. Callbacks
 * run on the library's own threads: a callback must not call a function that
 * waits for the library or for a frame; such a call is refused with the
 * function's failure code before it waits or changes anything. These never
 * wait and work from a callback too: the codes, the version, the compatibility
 * entries, the control-flags reader, the unregistrations, the frame FIFO's
 * calls other than its enable and its takes, OrvaneReplayGetSpeed, and
 * OrvaneReplayGetSeekPosition while its cached position is fresh.
 */
#ifndef VELORIN_H
#define VELORIN_H

#include <stddef.h>
#include <stdint.h>

/* The library itself is built with VELORIN_BUILDING defined: it exports
   exactly the functions declared here. */
#if defined(VELORIN_BUILDING) && !defined(ORVANE_API)
#if defined(_WIN32)
#define ORVANE_API __declspec(dllexport)
#else
#define ORVANE_API __attribute__((visibility("default")))
#endif
#endif

#ifndef ORVANE_API
#if defined(_WIN32)
#define ORVANE_API __declspec(dllimport)
#else
#define ORVANE_API
#endif
#endif

/* A compile-time check that works in C99 and C++. */
#define ORVANE_STATIC_CHECK(name, condition) typedef char orvane_static_check_##name[(condition) ? 1 : -1]

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Result codes and version ------------------------------------------- */

/** The result codes; OrvaneGetErrorCodeName gives each one's name. */
typedef enum OrvaneErrorCode {
  ORVANE_SUCCESS = 0,
  ORVANE_ERROR_GENERIC = -1,
  ORVANE_ERROR_OUT_OF_MEMORY = -2,
  /* -3 is unnamed. */
  ORVANE_ERROR_SENSOR_NOT_FOUND = -4,
  ORVANE_ERROR_SDK_VERSION_MISMATCH = -5,
  ORVANE_ERROR_COMMUNICATION = -6,
  ORVANE_ERROR_TOO_MANY_CALLBACKS = -7,
  ORVANE_ERROR_INVALID_ARGUMENTS = -8,
  ORVANE_ERROR_ALREADY_INITIALIZED = -9,
  ORVANE_ERROR_NOT_INITIALIZED = -10,
  ORVANE_ERROR_INVALID_FILE_TYPE = -11,
  ORVANE_ERROR_FILE_IO = -12,
  ORVANE_ERROR_CORRUPT_FILE = -13,
  ORVANE_ERROR_NOT_OPEN = -14,
  ORVANE_ERROR_EOF = -15,
  ORVANE_ERROR_NOT_SUPPORTED = -16,
  ORVANE_ERROR_INVALID_RESPONSE = -17,
  ORVANE_ERROR_INVALID_STATE = -18,
  ORVANE_ERROR_NOT_ENABLED = -19,
  ORVANE_ERROR_TIMEOUT = -20
} OrvaneErrorCode;

/** The code's name ("ORVANE_ERROR_FILE_IO"); "" for -3 and for unknown codes.
 *  Static text owned by the library, never NULL. Callable at any time. */
ORVANE_API const char* OrvaneGetErrorCodeName(int32_t code);

/** The library version packed as major | minor << 8 | patch << 16 | build << 24.
 *  Callable at any time. */
ORVANE_API int32_t OrvaneGetSdkVersion(void);

/* ---- Records that cross the boundary, and the callbacks ----------------- */

/* One point; arrays of points have a stride of 20 bytes. */
typedef struct OrvanePointEx {
  int32_t x; /* 1/65536 m */
  int32_t y;
  int32_t z;
  uint16_t reflectivity;
  uint16_t time_delta; /* since the previous point, in the unit of the batch timestamp */
  uint16_t flags;      /* 0x4: frame parity */
  uint16_t channel_id;
} OrvanePointEx;

/* One frame as the frame FIFO hands it out; the points belong to the library. */
typedef struct OrvaneFrameRecord {
  uint64_t handle;
  int64_t timestamp;
  size_t n_points;
  const OrvanePointEx* points;
} OrvaneFrameRecord;

/* The host's arrays that a frame is copied into, one element per point. */
typedef struct OrvaneFrameArrays {
  int32_t* x;
  int32_t* y;
  int32_t* z;
  uint16_t* reflectivity;
  int64_t* timestamps;
  uint16_t* flags;
  uint16_t* channel_ids;
  uint64_t* handle; /* receives the frame's handle */
} OrvaneFrameArrays;

/* A sensor's information record as its INFZ packets describe it. Fields named
   after their packet offset are copied unchanged. */
typedef struct OrvaneSensorInformation {
  uint32_t packet_size;
  uint32_t serial_number;
  uint64_t handle;
  uint64_t header_u64_20;
  uint8_t header_bytes_28[16];
  uint32_t header_u32_44;
  uint16_t model; /* the sensor's model code */
  uint16_t reserved_46;
  uint32_t header_u32_48;
  uint32_t header_u32_16;
  uint8_t body_bytes[16];
  uint8_t reserved_72[8];
  uint8_t body_byte_33;
  uint8_t channel_count_low;
  uint16_t channel_count;
  uint32_t mode_flags;
  uint16_t temperature; /* hundredths of a kelvin; 0 when not sent */
  uint8_t header_byte_7;
  uint8_t reserved_91;
  float body_float;
  uint8_t reserved_96[32];
  uint8_t payload[1472];
  uint8_t body[64];
} OrvaneSensorInformation;

/* A sensor's panic report. */
typedef struct OrvanePanicMessage {
  uint64_t handle;
  uint32_t header_word; /* packet bytes 4-7 */
  uint8_t body_bytes[8]; /* packet bytes 12-19 */
  uint32_t reserved;
  uint64_t body_word; /* packet bytes 20-27 */
} OrvanePanicMessage;

ORVANE_STATIC_CHECK(point_size, sizeof(OrvanePointEx) == 20);
ORVANE_STATIC_CHECK(point_channel, offsetof(OrvanePointEx, channel_id) == 18);
ORVANE_STATIC_CHECK(frame_record_size, sizeof(OrvaneFrameRecord) == 32);
ORVANE_STATIC_CHECK(frame_record_points, offsetof(OrvaneFrameRecord, points) == 24);
ORVANE_STATIC_CHECK(frame_arrays_size, sizeof(OrvaneFrameArrays) == 64);
ORVANE_STATIC_CHECK(sensor_information_size, sizeof(OrvaneSensorInformation) == 1664);
ORVANE_STATIC_CHECK(sensor_information_model, offsetof(OrvaneSensorInformation, model) == 44);
ORVANE_STATIC_CHECK(sensor_information_payload, offsetof(OrvaneSensorInformation, payload) == 128);
ORVANE_STATIC_CHECK(sensor_information_body, offsetof(OrvaneSensorInformation, body) == 1600);
ORVANE_STATIC_CHECK(panic_message_size, sizeof(OrvanePanicMessage) == 32);
ORVANE_STATIC_CHECK(panic_message_body_word, offsetof(OrvanePanicMessage, body_word) == 24);

/* Callbacks run on the library's threads, one call at a time per registration.
   The pointers they get are valid until they return. They must not call the
   exports that wait for the library (sources, queries, registrations), nor
   wait for anything a host thread holds while it is inside a call of this
   library: that call may be waiting for the callback to return. */
typedef void (*OrvaneParserCallback)(uint64_t handle, int64_t timestamp, const uint8_t* data, size_t size,
                                     void* user);
typedef void (*OrvaneSensorInfoCallback)(uint64_t handle, const OrvaneSensorInformation* info, void* user);
typedef void (*OrvanePointsCallback)(uint64_t handle, int64_t timestamp, size_t n_points,
                                     const OrvanePointEx* points, void* user);
typedef void (*OrvanePanicCallback)(uint64_t handle, const OrvanePanicMessage* message, void* user);

/* ---- Listener registration ------------------------------------------------ */
/* Each registration delivers its items one at a time, in order, on one of the
   library's threads; a callback slower than its data holds up the data. The
   user pointer is handed back unchanged (NULL is fine). Registering a callback
   twice delivers every item twice. Not from a callback. */

/* Frame aggregation modes of OrvaneListenFramesEx; one mode holds for every
   frame listener and the frame FIFO. */
#define ORVANE_FRAMES_BY_PARITY 0
#define ORVANE_FRAMES_BY_PERIOD 100000

/** Every raw packet of every source. 0, -8, -10, -1. */
ORVANE_API int32_t OrvaneRegisterParser(OrvaneParserCallback cb, void* user);
/** Every decoded sensor information packet. 0, -8, -10, -4. */
ORVANE_API int32_t OrvaneListenSensorInfo(OrvaneSensorInfoCallback cb, void* user);
/** Every point batch a parser produces. 0, -8, -10, -1. */
ORVANE_API int32_t OrvaneListenPointsEx(OrvanePointsCallback cb, void* user);
/** Every frame of every sensor; aggregation_mode is 0 (parity) or 100000 (time). 0, -8, -10, -1. */
ORVANE_API int32_t OrvaneListenFramesEx(int32_t aggregation_mode, OrvanePointsCallback cb, void* user);
/** Every decoded panic report. 0, -8, -10, -1. */
ORVANE_API int32_t OrvaneListenPanic(OrvanePanicCallback cb, void* user);

/* Unregistration stops every registration of the callback and returns once none
   of its calls is running (unless called from inside that callback), so the
   host may free its user data right after. Callable from a callback.
   0 (also when not registered), -8, -10. */
ORVANE_API int32_t OrvaneUnregisterParser(OrvaneParserCallback cb);
ORVANE_API int32_t OrvaneUnlistenSensorInfo(OrvaneSensorInfoCallback cb);
ORVANE_API int32_t OrvaneUnlistenPointsEx(OrvanePointsCallback cb);
ORVANE_API int32_t OrvaneUnlistenFramesEx(OrvanePointsCallback cb);
ORVANE_API int32_t OrvaneUnlistenPanic(OrvanePanicCallback cb);

/* ---- Life cycle ----------------------------------------------------------- */

/** Starts the library: logging, worker threads, the core. 0; -9 when already
 *  started; -1 when it cannot be started. Not from a callback. */
ORVANE_API int32_t OrvaneInitialize(void);

/** Stops the library and releases everything it holds; callbacks end. 0; -10
 *  when not started. Not from a callback. Once it has begun, calls on other
 *  threads find the library stopped (-10; OrvaneGetSdkControlFlags gives 0)
 *  and no new callback call starts; it returns after the calls and callback
 *  calls that were already running have returned. A load whose file is still
 *  opening (a file system that does not answer) is not waited for: it fails
 *  with -12. */
ORVANE_API int32_t OrvaneDeinitialize(void);

/** 1 while the library is started, else 0. */
ORVANE_API int32_t OrvaneIsInitialized(void);

/* ---- Source control: network reception and pcap replay ------------------ */
/* Each call sends the whole source list to the core: every sensor is dropped
   and found again from its packets, and network reception restarts. Not from
   a callback. */

/* Flags of OrvaneReplayLoadPcap. */
#define ORVANE_PCAP_START_WITHOUT_INDEX 1u
#define ORVANE_PCAP_AUTO_RESTART 2u
#define ORVANE_PCAP_START_PAUSED 4u

/** Receives on every interface, port 8808. 0, -10, -6. */
ORVANE_API int32_t OrvaneStartNetworking(void);
/** Receives on every interface and the given port. 0, -10, -6. */
ORVANE_API int32_t OrvaneStartNetworkingOnPort(uint16_t port);
/** Receives on one local IPv4 address. 0, -8, -10, -6. */
ORVANE_API int32_t OrvaneStartNetworkingUnicast(const char* ip, uint16_t port);
/** Joins a multicast group on the interface with address ip. 0, -8, -10, -6. */
ORVANE_API int32_t OrvaneStartNetworkingMulticast(const char* multicast_group, const char* ip, uint16_t port);
/** Stops network reception; loaded pcap files keep replaying. 0, -10, -6. */
ORVANE_API int32_t OrvaneStopNetworking(void);
/** Replays a pcap file (at its own pace) and writes its source handle; a path
 *  loaded already gives its handle again and ignores the flags. While the
 *  file opens, only this call waits for it. 0, -8, -10, -12. */
ORVANE_API int32_t OrvaneReplayLoadPcap(const char* path, uint32_t flags, uint64_t* handle_out);
/** Stops the replay with that source handle and forgets its file. 0, -10, -12. */
ORVANE_API int32_t OrvaneReplayUnloadPcap(uint64_t handle);
/** Stops every replay; network reception goes on. 0, -10, -12. */
ORVANE_API int32_t OrvaneReplayUnloadAll(void);

/* ---- Sensor information queries ------------------------------------------ */
/* Sensors are known from their information packets; the list changes as they
   come and go, so counts and positions are snapshots. Not from a callback. */

/** The number of sensors known now; -10, -4. */
ORVANE_API int32_t OrvaneGetSensorCount(void);
/** The record of the sensor at that position of the sensor list. 0, -8, -10, -4. */
ORVANE_API int32_t OrvaneGetSensorInformationByIndex(size_t index, OrvaneSensorInformation* info);
/** The record of the sensor with that handle. 0, -8, -10, -4. */
ORVANE_API int32_t OrvaneGetSensorInformation(uint64_t handle, OrvaneSensorInformation* info);
/** The record of the first sensor with that serial number. 0, -8, -10, -4. */
ORVANE_API int32_t OrvaneGetSensorInformationBySerialNumber(uint32_t serial_number, OrvaneSensorInformation* info);

/* ---- Frame FIFO: whole frames that the host takes at its own pace -------- */
/* While a frame is taken and the queue is full, the sensors' frames wait for
   OrvaneFrameFifoExNext, for at most a second per taken frame; past that (a
   WARN line says so), and while the thread that took the frame is inside
   another call, each new frame replaces the oldest frame after the taken one
   instead. A taken frame is never dropped. Made for one consuming thread:
   takes from two threads get the same front frame, and the first
   OrvaneFrameFifoExNext releases it for both. */
/** Queues every frame of every sensor, at most n_frames (at least 1) while none
    is taken; aggregation_mode as for OrvaneListenFramesEx. 0, -8, -10, -18, -1. */
ORVANE_API int32_t OrvaneEnableFrameFifoEx(int32_t aggregation_mode, uint32_t n_frames);
/** Stops queueing; queued frames stay, and takes waiting for a frame return
    -19. 0, -10, -19 (not enabled or a frame taken). */
ORVANE_API int32_t OrvaneDisableFrameFifoEx(void);
/** Takes the front frame, waiting at most timeout_ms (0 or less: without limit);
    its points stay valid until OrvaneFrameFifoExNext. 0, -8, -10, -19, -20. */
ORVANE_API int32_t OrvaneFrameFifoExGet(OrvaneFrameRecord* frame, int32_t timeout_ms);
/** Releases the taken frame and removes it from the queue. 0, -10, -19, -18. */
ORVANE_API int32_t OrvaneFrameFifoExNext(void);
/** 1 when no frame is queued, else 0; -10, -19. */
ORVANE_API int32_t OrvaneFrameFifoExEmpty(void);
/** The capacity given at the last enable; -10, -19. */
ORVANE_API int32_t OrvaneFrameFifoExSize(void);
/** 1 when the queue holds at least its capacity, else 0; -10, -19. */
ORVANE_API int32_t OrvaneFrameFifoExFull(void);
/** Takes the front frame and returns its number of points; timeout_ms 0: without limit. -10, -19, -20. */
ORVANE_API int64_t OrvaneFrameFifoExPeekFrameNumPoints(uint32_t timeout_ms);
/** Takes the front frame and copies it into the host's arrays, which must hold
    as many points as the peek returned. 0, -8, -10, -19, -20. */
ORVANE_API int32_t OrvaneFrameFifoExFillArray(const OrvaneFrameArrays* arrays, uint32_t timeout_ms);
/** Takes the front frame into frame and copies its points into the arrays. 0, -8, -10, -19, -20. */
ORVANE_API int32_t OrvaneFrameFifoExGetSOA(OrvaneFrameRecord* frame, int32_t* x, int32_t* y, int32_t* z,
                                           uint16_t* reflectivity, int64_t* timestamps, uint16_t* flags,
                                           uint16_t* channel_ids, uint32_t timeout_ms);

/* ---- Replay control: playing, pausing and seeking a loaded capture ------- */
/* Every export returns -10 without a library instance and -12 on any failure. */

ORVANE_API int32_t OrvaneReplayPlay(uint64_t handle);
/** The same as OrvaneReplayPlay; it does not wait for the end of the file. */
ORVANE_API int32_t OrvaneReplayPlayToFinish(uint64_t handle);
ORVANE_API int32_t OrvaneReplayPause(uint64_t handle);
/** Builds the timestamp index of the file, unless it is there or being built. */
ORVANE_API int32_t OrvaneReplayStartIndexing(uint64_t handle);
/** Jumps to position microseconds after the first record; a position without a
    record in the following second leaves the replay where it is. */
ORVANE_API int32_t OrvaneReplaySeek(uint64_t handle, int64_t position);
/** Plays until some sensor completes a frame, then pauses. */
ORVANE_API int32_t OrvaneReplayNextFrame(uint64_t handle);
/** The span from the first to the last record in microseconds; waits up to 120 s for the index. */
ORVANE_API int64_t OrvaneReplayGetLength(uint64_t handle);
/** The replay position in microseconds; answered from a cache refreshed at most every 0.3 s. */
ORVANE_API int64_t OrvaneReplayGetSeekPosition(uint64_t handle);
/** 1 when paused, 0 when playing. */
ORVANE_API int32_t OrvaneReplayIsPaused(uint64_t handle);
/** Replays from the start at the end of the file when enable is not 0. */
ORVANE_API int32_t OrvaneReplaySetAutoReplay(uint64_t handle, int32_t enable);
/** Pace in percent of real time (the argument's 32 bits, unsigned); 0 replays without pacing. */
ORVANE_API int32_t OrvaneReplaySetSpeed(uint64_t handle, int32_t speed);
/** The configured speed, as set. */
ORVANE_API int32_t OrvaneReplayGetSpeed(uint64_t handle);
/** 1 when the replay has ended (or the handle is unknown), 0 while it runs. */
ORVANE_API int32_t OrvaneReplayIsFinished(uint64_t handle);

/* ---- Control flags -------------------------------------------------------- */
/* One word choosing how every sensor's packets are parsed:
 * bit 0 intensity (1 time of flight, 0 ambient), bits 1-2 return mode
 * (3 both, 2 second, else first), bits 3-4 sensor mode (1 probe only,
 * 2 main only, else normal). 0x12 after OrvaneInitialize. */

/** Stores the word (0, 8 and 16 stand for 0x0A, 0x12 and 0x1A) and sends it to
 *  every current sensor; sensors found later get it too. 0; -10; -1 when a
 *  sensor could not be updated (the word stays stored). Not from a callback. */
ORVANE_API int32_t OrvaneSetSdkControlFlags(uint32_t flags);

/** The stored word, or 0 when the library is not started. */
ORVANE_API uint32_t OrvaneGetSdkControlFlags(void);

/* ---- Compatibility entries ------------------------------------------------ */
/* Kept for hosts written against earlier versions: each does nothing and
 * returns 0, zeroing the record it would have filled. */

typedef void (*OrvaneLegacyCallback)(void);

ORVANE_API int32_t OrvaneClearPointDataPipeline(void);
ORVANE_API int32_t OrvaneClearSensorInformationCache(void);
ORVANE_API int32_t OrvaneDisableFrameFifo(void);
ORVANE_API int32_t OrvaneDisableLegacyTranslation(void);
ORVANE_API int32_t OrvaneEnableLegacyTranslation(void);
ORVANE_API int32_t OrvaneFrameFifoEmpty(void);
ORVANE_API int32_t OrvaneFrameFifoFull(void);
ORVANE_API int32_t OrvaneFrameFifoPutBack(void);
ORVANE_API int32_t OrvaneFrameFifoRelease(void);
ORVANE_API int32_t OrvaneFrameFifoSize(void);
ORVANE_API int32_t OrvanePcapWriterClose(void);
ORVANE_API int32_t OrvanePcapWriterStart(void);
ORVANE_API int32_t OrvanePcapWriterStop(void);
ORVANE_API int32_t OrvaneStopAsyncRelay(void);
ORVANE_API int32_t OrvaneStartAsyncRelay(const char* address, uint16_t port);
ORVANE_API int32_t OrvaneReceiveData(uint32_t timeout_ms);
ORVANE_API int32_t OrvaneAddSensorInfo(uint64_t handle, const OrvaneSensorInformation* info);
ORVANE_API int32_t OrvaneAddPoints(uint64_t handle, int64_t timestamp, uint32_t n_points, const void* points);
ORVANE_API int32_t OrvaneAddPointsEx(uint64_t handle, int64_t timestamp, size_t n_points,
                                      const OrvanePointEx* points);
ORVANE_API int32_t OrvaneListenPoints(OrvaneLegacyCallback callback, void* user);
ORVANE_API int32_t OrvaneListenSerialLines(OrvaneLegacyCallback callback, void* user);
ORVANE_API int32_t OrvaneUnlistenFrames(OrvaneLegacyCallback callback, void* user);
ORVANE_API int32_t OrvaneUnlistenPoints(OrvaneLegacyCallback callback, void* user);
ORVANE_API int32_t OrvaneUnlistenSerialLines(OrvaneLegacyCallback callback, void* user);
ORVANE_API int32_t OrvaneListenFrames(int32_t aggregation_mode, OrvaneLegacyCallback callback, void* user);
ORVANE_API int32_t OrvaneEnableFrameFifo(int32_t aggregation_mode, uint32_t n_frames);
ORVANE_API int64_t OrvaneFrameFifoPeekFrameNumPoints(uint32_t timeout_ms);
/** Leaves the host's arrays alone: their lengths are unknown. */
ORVANE_API int32_t OrvaneFrameFifoFillArray(const OrvaneFrameArrays* arrays, uint32_t timeout_ms);
/** Zeroes *frame. */
ORVANE_API int32_t OrvaneFrameFifoGet(OrvaneFrameRecord* frame, uint32_t timeout_ms);
/** Zeroes *frame; the arrays are left alone (their lengths are unknown). */
ORVANE_API int32_t OrvaneFrameFifoGetSOA(OrvaneFrameRecord* frame, int32_t* x, int32_t* y, int32_t* z,
                                          uint16_t* reflectivity, int64_t* timestamps, uint16_t* flags,
                                          uint16_t* channel_ids, uint32_t timeout_ms);
ORVANE_API int32_t OrvanePcapWriterOpen(const char* path);
ORVANE_API int32_t OrvanePcapWriterWriteUdpPacket(uint64_t handle, int64_t timestamp, const uint8_t* data,
                                                   size_t size);
ORVANE_API int64_t OrvaneReplayGetIndexPosition(uint64_t handle);

#ifdef __cplusplus
}
#endif

#endif /* VELORIN_H */
