// What the ALSA wave-input layer counts, for the end-to-end tests and for
// diagnosis; not part of the waveform-audio API.
#ifndef ZAIFF_PLATFORM_WAVE_INPUT_ALSA_H
#define ZAIFF_PLATFORM_WAVE_INPUT_ALSA_H

#include <cstdint>

namespace zaiff {

struct WaveInAlsaCounts {
  uint64_t overruns;    // ALSA ring overruns recovered from (sound lost inside ALSA)
  uint64_t suspends;    // suspends recovered from
  uint64_t heldFrames;  // frames that waited in the holding area for a buffer
  uint64_t lostFrames;  // frames dropped because the holding area was full
};

// Totals over every device opened since the library was loaded.
WaveInAlsaCounts WaveInAlsaCountsSinceLoad();

}  // namespace zaiff

#endif  // ZAIFF_PLATFORM_WAVE_INPUT_ALSA_H
