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

// Every function of libasound that the capture files call: the device's
// (capture_alsa.cpp), then the listing's (capture_devices_alsa.cpp).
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
  X(snd_pcm_hw_params_set_period_size_near) \
  X(snd_pcm_hw_params)                      \
  X(snd_pcm_hw_params_get_period_size)      \
  X(snd_pcm_sw_params_sizeof)               \
  X(snd_pcm_sw_params_current)              \
  X(snd_pcm_sw_params_set_avail_min)        \
  X(snd_pcm_sw_params)                      \
  X(snd_card_next)                          \
  X(snd_ctl_open)                           \
  X(snd_ctl_close)                          \
  X(snd_ctl_card_info_sizeof)               \
  X(snd_ctl_card_info)                      \
  X(snd_ctl_card_info_get_id)               \
  X(snd_ctl_card_info_get_name)             \
  X(snd_ctl_pcm_next_device)                \
  X(snd_ctl_pcm_info)                       \
  X(snd_pcm_info_sizeof)                    \
  X(snd_pcm_info_set_device)                \
  X(snd_pcm_info_set_subdevice)             \
  X(snd_pcm_info_set_stream)                \
  X(snd_pcm_info_get_id)                    \
  X(snd_pcm_info_get_name)                  \
  X(snd_device_name_hint)                   \
  X(snd_device_name_get_hint)               \
  X(snd_device_name_free_hint)

struct Asound {
#define ZAIFF_ASOUND_MEMBER(name) decltype(&::name) name;
  ZAIFF_ASOUND_FUNCTIONS(ZAIFF_ASOUND_MEMBER)
#undef ZAIFF_ASOUND_MEMBER
};

// The table, loaded at the first call that finds libasound; nullptr when it
// cannot be loaded (tried again at the next call). Never unloaded.
const Asound* LoadAsound();

// The cause a capture call gives for a negative ALSA result: its errno
// value, or for ALSA's own codes beyond errno's range the nearest errno.
int AsoundCause(int alsaError);

// The library logs nothing, and alsa-lib would print its complaints (an
// unknown PCM, a server that went away) on the host's stderr. While one of
// these lives, this thread's complaints go nowhere; a host's own ALSA use
// on its other threads keeps its messages.
class QuietAlsa {
 public:
  explicit QuietAlsa(const Asound* alsa);
  ~QuietAlsa();
  QuietAlsa(const QuietAlsa&) = delete;
  QuietAlsa& operator=(const QuietAlsa&) = delete;

 private:
  const Asound* alsa_;
  snd_local_error_handler_t previous_;
};

}  // namespace zaiff

#endif  // ZAIFF_CAPTURE_ASOUND_LIBRARY_ALSA_H
