/* velorin: the C interface of the Orvane lidar SDK. */
#ifndef VELORIN_H
#define VELORIN_H

#include <stddef.h>
#include <stdint.h>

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

/* ---- Source control: network reception and pcap replay ------------------ */

/* Flags of OrvaneReplayLoadPcap. */
#define ORVANE_PCAP_START_WITHOUT_INDEX 1u
#define ORVANE_PCAP_AUTO_RESTART 2u
#define ORVANE_PCAP_START_PAUSED 4u

/** Receives on every interface, port 8808. 0, or -6. */
ORVANE_API int32_t OrvaneStartNetworking(void);
/** Receives on every interface and the given port. */
ORVANE_API int32_t OrvaneStartNetworkingOnPort(uint16_t port);
/** Receives on one local IPv4 address. */
ORVANE_API int32_t OrvaneStartNetworkingUnicast(const char* ip, uint16_t port);
/** Joins a multicast group on the interface with address ip. */
ORVANE_API int32_t OrvaneStartNetworkingMulticast(const char* multicast_group, const char* ip, uint16_t port);
/** Stops network reception; loaded pcap files keep replaying. */
ORVANE_API int32_t OrvaneStopNetworking(void);
/** Replays a pcap file and writes its source handle; a path loaded already gives its handle again. 0, -8, -12. */
ORVANE_API int32_t OrvaneReplayLoadPcap(const char* path, uint32_t flags, uint64_t* handle_out);
/** Stops the replay with that source handle and forgets its file. */
ORVANE_API int32_t OrvaneReplayUnloadPcap(uint64_t handle);
/** Stops every replay. */
ORVANE_API int32_t OrvaneReplayUnloadAll(void);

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
   exports that wait for the library (sources, queries, registrations). */
typedef void (*OrvaneParserCallback)(uint64_t handle, int64_t timestamp, const uint8_t* data, size_t size,
                                     void* user);
typedef void (*OrvaneSensorInfoCallback)(uint64_t handle, const OrvaneSensorInformation* info, void* user);
typedef void (*OrvanePointsCallback)(uint64_t handle, int64_t timestamp, size_t n_points,
                                     const OrvanePointEx* points, void* user);
typedef void (*OrvanePanicCallback)(uint64_t handle, const OrvanePanicMessage* message, void* user);

/* Frame aggregation modes of OrvaneListenFramesEx. */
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
   host may free its user data right after. 0, -8, -10. */
ORVANE_API int32_t OrvaneUnregisterParser(OrvaneParserCallback cb);
ORVANE_API int32_t OrvaneUnlistenSensorInfo(OrvaneSensorInfoCallback cb);
ORVANE_API int32_t OrvaneUnlistenPointsEx(OrvanePointsCallback cb);
ORVANE_API int32_t OrvaneUnlistenFramesEx(OrvanePointsCallback cb);
ORVANE_API int32_t OrvaneUnlistenPanic(OrvanePanicCallback cb);

/* ---- Sensor information queries ------------------------------------------ */

/** The number of sensors known now, or -10, -4. */
ORVANE_API int32_t OrvaneGetSensorCount(void);
/** The record of the sensor at that position of the sensor list. 0, -8, -10, -4. */
ORVANE_API int32_t OrvaneGetSensorInformationByIndex(size_t index, OrvaneSensorInformation* info);
/** The record of the sensor with that handle. 0, -8, -10, -4. */
ORVANE_API int32_t OrvaneGetSensorInformation(uint64_t handle, OrvaneSensorInformation* info);
/** The record of the first sensor with that serial number. 0, -8, -10, -4. */
ORVANE_API int32_t OrvaneGetSensorInformationBySerialNumber(uint32_t serial_number, OrvaneSensorInformation* info);

#ifdef __cplusplus
}
#endif

#endif /* VELORIN_H */
