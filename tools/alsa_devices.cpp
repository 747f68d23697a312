// SPDX-License-Identifier: MIT
#include "alsa_devices.h"

#include <alsa/asoundlib.h>

#include <cstdarg>
#include <cstdlib>

namespace zaiff {
namespace {

// alsa-lib prints its complaints to stderr unless told otherwise; the tool
// reports what matters itself.
extern "C" void SilentAlsaError(const char*, int, const char*, int, const char*, ...) {}

// Installs the empty handler for the whole process. Both entry points call this before any other
// alsa-lib call, so failed probes print nothing.
void Silence() {
  snd_lib_error_set_handler(SilentAlsaError);
}

// Lists the card's devices that can capture; returns how many.
int ListCard(std::FILE* out, int card) {
  const std::string name = "hw:" + std::to_string(card);
  snd_ctl_t* control = nullptr;
  // A card whose control interface cannot be opened adds nothing to the count and does not end the
  // listing.
  if (snd_ctl_open(&control, name.c_str(), 0) < 0) return 0;
  snd_ctl_card_info_t* cardInfo;
  // The alloca macros take zeroed space on this function's stack, so neither structure is freed,
  // whichever way the function ends.
  snd_ctl_card_info_alloca(&cardInfo);
  snd_pcm_info_t* pcmInfo;
  snd_pcm_info_alloca(&pcmInfo);
  int listed = 0;
  if (snd_ctl_card_info(control, cardInfo) == 0) {
    // Passing -1 asks for the first device, and the call stores -1 after the last one.
    for (int device = -1; snd_ctl_pcm_next_device(control, &device) == 0 && device >= 0;) {
      // Device, subdevice and stream select what the query below fills in, so they must be set
      // before it.
      snd_pcm_info_set_device(pcmInfo, static_cast<unsigned>(device));
      snd_pcm_info_set_subdevice(pcmInfo, 0);
      snd_pcm_info_set_stream(pcmInfo, SND_PCM_STREAM_CAPTURE);
      if (snd_ctl_pcm_info(control, pcmInfo) < 0) continue;  // playback only
      std::fprintf(out, "  card %d: %s [%s], device %d: %s [%s] (-D plughw:%d,%d)\n", card,
                   snd_ctl_card_info_get_id(cardInfo), snd_ctl_card_info_get_name(cardInfo), device,
                   snd_pcm_info_get_id(pcmInfo), snd_pcm_info_get_name(pcmInfo), card, device);
      ++listed;
    }
  }
  snd_ctl_close(control);
  return listed;
}

void ListHardware(std::FILE* out) {
  std::fprintf(out, "Capture hardware:\n");
  int listed = 0;
  for (int card = -1; snd_card_next(&card) == 0 && card >= 0;) listed += ListCard(out, card);
  if (listed == 0) std::fprintf(out, "  (none found)\n");
}

void PrintDescription(std::FILE* out, const char* description) {
  const char* line = description;
  // "a\nb" prints two indented lines. A final newline adds no blank line, and an empty text prints
  // nothing.
  while (*line) {
    const char* end = line;
    while (*end && *end != '\n') ++end;
    // The piece is not null-terminated, so its length goes in as the precision, which must be an
    // int.
    std::fprintf(out, "    %.*s\n", static_cast<int>(end - line), line);
    line = *end ? end + 1 : end;
  }
}

void ListPcmNames(std::FILE* out) {
  std::fprintf(out, "\nPCM names for -D:\n");
  void** hints = nullptr;
  if (snd_device_name_hint(-1, "pcm", &hints) < 0) return;
  for (void** hint = hints; *hint; ++hint) {
    char* name = snd_device_name_get_hint(*hint, "NAME");
    char* description = snd_device_name_get_hint(*hint, "DESC");
    char* direction = snd_device_name_get_hint(*hint, "IOID");  // null: both ways
    const bool capture = !direction || std::string(direction) == "Input";
    if (name && capture) {
      std::fprintf(out, "%s\n", name);
      if (description) PrintDescription(out, description);
    }
    // Each hint string is a separate allocation owned here; free accepts the null of an absent
    // one.
    std::free(name);
    std::free(description);
    std::free(direction);
  }
  snd_device_name_free_hint(hints);
}

}  // namespace

void ListCaptureDevices(std::FILE* out) {
  Silence();
  ListHardware(out);
  ListPcmNames(out);
}

std::string CaptureOpenError(const std::string& device) {
  Silence();
  snd_pcm_t* pcm = nullptr;
  // Non-blocking mode makes a busy device fail at once instead of waiting for its release.
  const int result = snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (result < 0) return snd_strerror(result);
  snd_pcm_close(pcm);
  // Empty means the device did open for capture.
  return "";
}

}  // namespace zaiff
