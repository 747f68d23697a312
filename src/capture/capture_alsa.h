// SPDX-License-Identifier: MIT
// What the ALSA capture device counts, for the end-to-end tests and for
// diagnosis, and what ALSA knows of the devices, for the tool's listing;
// not part of the capture interface.
#ifndef ZAIFF_CAPTURE_CAPTURE_ALSA_H
#define ZAIFF_CAPTURE_CAPTURE_ALSA_H

#include <cstdint>

namespace zaiff {

struct CaptureAlsaCounts {
  uint64_t overruns;    // ALSA ring overruns recovered from (sound lost inside ALSA)
  uint64_t suspends;    // suspends recovered from
  uint64_t heldFrames;  // frames that waited in the holding area for the buffer
  uint64_t lostFrames;  // frames dropped because the holding area was full
};

// Totals over every device opened since the library was loaded.
CaptureAlsaCounts CaptureAlsaCountsSinceLoad();

// What ALSA knows of the capture devices, through the same libasound table
// as the device itself (capture_devices_alsa.cpp), for a tool that lists
// them. Each entry goes to a call of the visitor, in ALSA's order; its
// strings last only for that call.

// A sound card's device that can capture (plughw:card,device opens it).
struct CaptureAlsaHardware {
  int card;
  const char* cardId;
  const char* cardName;
  int device;
  const char* deviceId;
  const char* deviceName;
};
using CaptureAlsaHardwareVisitor = void (*)(void* context, const CaptureAlsaHardware& hardware);

// A PCM name a capture open takes (ALSA's hints for input, or both ways),
// with its description: lines parted by '\n', or nullptr for none.
struct CaptureAlsaPcmName {
  const char* name;
  const char* description;
};
using CaptureAlsaPcmNameVisitor = void (*)(void* context, const CaptureAlsaPcmName& name);

// The name of the library the capture files load, for messages.
constexpr char kAsoundLibraryName[] = "libasound.so.2";

// Each lists what it finds; returns 0, or ELIBACC when libasound cannot be
// loaded (nothing is listed then).
int CaptureAlsaListHardware(CaptureAlsaHardwareVisitor visit, void* context);
int CaptureAlsaListPcmNames(CaptureAlsaPcmNameVisitor visit, void* context);

}  // namespace zaiff

#endif  // ZAIFF_CAPTURE_CAPTURE_ALSA_H
