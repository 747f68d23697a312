// SPDX-License-Identifier: MIT
// What the ALSA capture device counts, for the end-to-end tests and for
// diagnosis; not part of the capture interface.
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

}  // namespace zaiff

#endif  // ZAIFF_CAPTURE_CAPTURE_ALSA_H
