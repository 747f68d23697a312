// SPDX-License-Identifier: MIT
// The capture devices ALSA knows of: the sound cards' devices that can
// capture, from each card's control interface, and the PCM names from
// ALSA's hints. Through the capture device's own libasound table, quiet as
// the device is.
#include <alloca.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "capture/asound_library_alsa.h"
#include "capture/capture_alsa.h"

namespace zaiff {
namespace {

// The card's devices that can capture.
void ListCard(const Asound& a, int card, CaptureAlsaHardwareVisitor visit, void* context) {
  const std::string name = "hw:" + std::to_string(card);
  snd_ctl_t* control = nullptr;
  if (a.snd_ctl_open(&control, name.c_str(), 0) < 0) return;
  // What snd_ctl_card_info_alloca and snd_pcm_info_alloca do, through the table.
  auto* cardInfo = static_cast<snd_ctl_card_info_t*>(alloca(a.snd_ctl_card_info_sizeof()));
  std::memset(cardInfo, 0, a.snd_ctl_card_info_sizeof());
  auto* pcmInfo = static_cast<snd_pcm_info_t*>(alloca(a.snd_pcm_info_sizeof()));
  std::memset(pcmInfo, 0, a.snd_pcm_info_sizeof());
  if (a.snd_ctl_card_info(control, cardInfo) == 0) {
    for (int device = -1; a.snd_ctl_pcm_next_device(control, &device) == 0 && device >= 0;) {
      a.snd_pcm_info_set_device(pcmInfo, static_cast<unsigned>(device));
      a.snd_pcm_info_set_subdevice(pcmInfo, 0);
      a.snd_pcm_info_set_stream(pcmInfo, SND_PCM_STREAM_CAPTURE);
      if (a.snd_ctl_pcm_info(control, pcmInfo) < 0) continue;  // playback only
      visit(context,
            CaptureAlsaHardware{card, a.snd_ctl_card_info_get_id(cardInfo),
                                a.snd_ctl_card_info_get_name(cardInfo), device,
                                a.snd_pcm_info_get_id(pcmInfo), a.snd_pcm_info_get_name(pcmInfo)});
    }
  }
  a.snd_ctl_close(control);
}

}  // namespace

int CaptureAlsaListHardware(CaptureAlsaHardwareVisitor visit, void* context) {
  const Asound* a = LoadAsound();
  if (!a) return ELIBACC;
  const QuietAlsa quiet(a);
  for (int card = -1; a->snd_card_next(&card) == 0 && card >= 0;)
    ListCard(*a, card, visit, context);
  return 0;
}

int CaptureAlsaListPcmNames(CaptureAlsaPcmNameVisitor visit, void* context) {
  const Asound* a = LoadAsound();
  if (!a) return ELIBACC;
  const QuietAlsa quiet(a);
  void** hints = nullptr;
  if (a->snd_device_name_hint(-1, "pcm", &hints) < 0) return 0;
  for (void** hint = hints; *hint; ++hint) {
    char* name = a->snd_device_name_get_hint(*hint, "NAME");
    char* description = a->snd_device_name_get_hint(*hint, "DESC");
    char* direction = a->snd_device_name_get_hint(*hint, "IOID");  // null: both ways
    if (name && (!direction || std::strcmp(direction, "Input") == 0))
      visit(context, CaptureAlsaPcmName{name, description});
    std::free(name);
    std::free(description);
    std::free(direction);
  }
  a->snd_device_name_free_hint(hints);
  return 0;
}

}  // namespace zaiff
