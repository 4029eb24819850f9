// Entries kept for hosts written against earlier versions of the interface.
// They need no library instance, log nothing and change nothing; a record they
// would have filled is zeroed so that the host never reads stale memory.
#include <cstring>

#include "velorin.h"

extern "C" {

// This call and the thirteen after it take no arguments and return the success code, which is 0,
// on every call.
int32_t OrvaneClearPointDataPipeline(void) { return ORVANE_SUCCESS; }
int32_t OrvaneClearSensorInformationCache(void) { return ORVANE_SUCCESS; }
int32_t OrvaneDisableFrameFifo(void) { return ORVANE_SUCCESS; }
int32_t OrvaneDisableLegacyTranslation(void) { return ORVANE_SUCCESS; }
int32_t OrvaneEnableLegacyTranslation(void) { return ORVANE_SUCCESS; }
int32_t OrvaneFrameFifoEmpty(void) { return ORVANE_SUCCESS; }
int32_t OrvaneFrameFifoFull(void) { return ORVANE_SUCCESS; }
int32_t OrvaneFrameFifoPutBack(void) { return ORVANE_SUCCESS; }
int32_t OrvaneFrameFifoRelease(void) { return ORVANE_SUCCESS; }
// The 0 returned here also reads as a size of zero.
int32_t OrvaneFrameFifoSize(void) { return ORVANE_SUCCESS; }
int32_t OrvanePcapWriterClose(void) { return ORVANE_SUCCESS; }
int32_t OrvanePcapWriterStart(void) { return ORVANE_SUCCESS; }
int32_t OrvanePcapWriterStop(void) { return ORVANE_SUCCESS; }
int32_t OrvaneStopAsyncRelay(void) { return ORVANE_SUCCESS; }

// The parameters are unnamed because nothing reads them: a null pointer, an unknown handle or any
// length gives the same success.
int32_t OrvaneStartAsyncRelay(const char*, uint16_t) { return ORVANE_SUCCESS; }
int32_t OrvaneReceiveData(uint32_t) { return ORVANE_SUCCESS; }
int32_t OrvaneAddSensorInfo(uint64_t, const OrvaneSensorInformation*) { return ORVANE_SUCCESS; }
int32_t OrvaneAddPoints(uint64_t, int64_t, uint32_t, const void*) { return ORVANE_SUCCESS; }
int32_t OrvaneAddPointsEx(uint64_t, int64_t, size_t, const OrvanePointEx*) { return ORVANE_SUCCESS; }

// The callback and its context pointer are neither stored nor called, so the host may free the
// context right after the call, and the unlisten calls have nothing to undo.
int32_t OrvaneListenPoints(OrvaneLegacyCallback, void*) { return ORVANE_SUCCESS; }
int32_t OrvaneListenSerialLines(OrvaneLegacyCallback, void*) { return ORVANE_SUCCESS; }
int32_t OrvaneUnlistenFrames(OrvaneLegacyCallback, void*) { return ORVANE_SUCCESS; }
int32_t OrvaneUnlistenPoints(OrvaneLegacyCallback, void*) { return ORVANE_SUCCESS; }
int32_t OrvaneUnlistenSerialLines(OrvaneLegacyCallback, void*) { return ORVANE_SUCCESS; }
int32_t OrvaneListenFrames(int32_t, OrvaneLegacyCallback, void*) { return ORVANE_SUCCESS; }

int32_t OrvaneEnableFrameFifo(int32_t, uint32_t) { return ORVANE_SUCCESS; }
// The result is 64 bits wide, so the success code is widened to 0, which a host can read as a
// frame of zero points.
int64_t OrvaneFrameFifoPeekFrameNumPoints(uint32_t) { return ORVANE_SUCCESS; }
int32_t OrvaneFrameFifoFillArray(const OrvaneFrameArrays*, uint32_t) { return ORVANE_SUCCESS; }

int32_t OrvaneFrameFifoGet(OrvaneFrameRecord* frame, uint32_t) {
  // A null record is accepted and skipped. The size is that of the whole record, not of the
  // pointer, so a field added later is cleared too; memset requires the record to stay a plain C
  // struct.
  if (frame != nullptr) std::memset(frame, 0, sizeof *frame);
  return ORVANE_SUCCESS;
}

// Only the record is cleared. The array pointers are not touched and may be null.
int32_t OrvaneFrameFifoGetSOA(OrvaneFrameRecord* frame, int32_t*, int32_t*, int32_t*, uint16_t*, int64_t*, uint16_t*,
                              uint16_t*, uint32_t) {
  if (frame != nullptr) std::memset(frame, 0, sizeof *frame);
  return ORVANE_SUCCESS;
}

// No file is opened, so the later write needs no successful open before it.
int32_t OrvanePcapWriterOpen(const char*) { return ORVANE_SUCCESS; }
int32_t OrvanePcapWriterWriteUdpPacket(uint64_t, int64_t, const uint8_t*, size_t) { return ORVANE_SUCCESS; }
int64_t OrvaneReplayGetIndexPosition(uint64_t) { return ORVANE_SUCCESS; }

}  // extern "C"
