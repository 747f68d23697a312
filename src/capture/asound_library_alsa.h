// SPDX-License-Identifier: MIT
// libasound as a table of the functions the capture device calls, loaded at
// the first open (dlopen), not linked: a process that converts files and
// never records does not pay for loading it, and a system without it can
// still convert. ALSA's header gives the types and each function's
// signature; the functions themselves are reached only through the table,
// so a call that bypasses it fails to link.
#ifndef ZAIFF_CAPTURE_ASOUND_LIBRARY_ALSA_H
#define ZAIFF_CAPTURE_ASOUND_LIBRARY_ALSA_H

// alsa-lib 1.2.8 declares snd_lib_error_set_local outside its C linkage
// block; the whole header is C, so it is included as such.
extern "C" {
#include <alsa/asoundlib.h>
}

namespace zaiff {

// Every function of libasound that capture_alsa.cpp calls.
#define ZAIFF_ASOUND_FUNCTIONS(X)           \
  X(snd_lib_error_set_local)                \
  X(snd_pcm_open)                           \
  X(snd_pcm_close)                          \
  X(snd_pcm_prepare)                        \
  X(snd_pcm_start)                          \
  X(snd_pcm_drop)                           \
  X(snd_pcm_resume)                         \
  X(snd_pcm_poll_descriptors)               \
  X(snd_pcm_poll_descriptors_revents)       \
  X(snd_pcm_avail)                          \
  X(snd_pcm_avail_update)                   \
  X(snd_pcm_readi)                          \
  X(snd_pcm_hw_params_sizeof)               \
  X(snd_pcm_hw_params_any)                  \
  X(snd_pcm_hw_params_set_rate_resample)    \
  X(snd_pcm_hw_params_set_access)           \
  X(snd_pcm_hw_params_set_format)           \
  X(snd_pcm_hw_params_set_channels)         \
  X(snd_pcm_hw_params_set_rate_near)        \
  X(snd_pcm_hw_params_set_buffer_time_near) \
  X(snd_pcm_hw_params_set_period_time_near) \
  X(snd_pcm_hw_params)                      \
  X(snd_pcm_hw_params_get_period_size)      \
  X(snd_pcm_sw_params_sizeof)               \
  X(snd_pcm_sw_params_current)              \
  X(snd_pcm_sw_params_set_avail_min)        \
  X(snd_pcm_sw_params)

struct Asound {
#define ZAIFF_ASOUND_MEMBER(name) decltype(&::name) name;
  ZAIFF_ASOUND_FUNCTIONS(ZAIFF_ASOUND_MEMBER)
#undef ZAIFF_ASOUND_MEMBER
};

// The table, loaded at the first call that finds libasound; nullptr when it
// cannot be loaded (tried again at the next call). Never unloaded.
const Asound* LoadAsound();

}  // namespace zaiff

#endif  // ZAIFF_CAPTURE_ASOUND_LIBRARY_ALSA_H
