// SPDX-License-Identifier: MIT
// libasound is loaded here, at the first use (dlopen), not linked: convert,
// info and repair never load it. Its header gives the types and each
// function's signature; the functions are reached only through the table,
// so a call that bypasses it fails to link. The library loads its own copy
// of the table for its capture device: it exports nothing the tool could
// share, and the loader (open, bind each name) is a few lines.
#include "alsa_devices.h"

#include <alloca.h>
#include <alsa/asoundlib.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace zaiff {
namespace {

// Every function of libasound this file calls.
#define ZAIFF_TOOL_ASOUND_FUNCTIONS(X) \
  X(snd_lib_error_set_handler)         \
  X(snd_strerror)                      \
  X(snd_card_next)                     \
  X(snd_ctl_open)                      \
  X(snd_ctl_close)                     \
  X(snd_ctl_card_info_sizeof)          \
  X(snd_ctl_card_info)                 \
  X(snd_ctl_card_info_get_id)          \
  X(snd_ctl_card_info_get_name)        \
  X(snd_ctl_pcm_next_device)           \
  X(snd_ctl_pcm_info)                  \
  X(snd_pcm_info_sizeof)               \
  X(snd_pcm_info_set_device)           \
  X(snd_pcm_info_set_subdevice)        \
  X(snd_pcm_info_set_stream)           \
  X(snd_pcm_info_get_id)               \
  X(snd_pcm_info_get_name)             \
  X(snd_device_name_hint)              \
  X(snd_device_name_get_hint)          \
  X(snd_device_name_free_hint)         \
  X(snd_pcm_open)                      \
  X(snd_pcm_close)

struct Asound {
#define ZAIFF_TOOL_ASOUND_MEMBER(name) decltype(&::name) name;
  ZAIFF_TOOL_ASOUND_FUNCTIONS(ZAIFF_TOOL_ASOUND_MEMBER)
#undef ZAIFF_TOOL_ASOUND_MEMBER
};

constexpr char kAsoundName[] = "libasound.so.2";

struct LoadedAsound {
  Asound table{};
  bool ok = false;
  std::string why;  // when not ok
};

template <typename Function>
bool Bind(void* library, const char* name, Function* slot) {
  void* address = dlsym(library, name);
  if (!address) return false;
  *slot = reinterpret_cast<Function>(address);
  return true;
}

LoadedAsound Load() {
  LoadedAsound loaded;
  void* library = dlopen(kAsoundName, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* error = dlerror();
    loaded.why =
        std::string(kAsoundName) + " cannot be loaded" + (error ? ": " + std::string(error) : "");
    return loaded;
  }
#define ZAIFF_TOOL_ASOUND_BIND(name)                            \
  if (!Bind(library, #name, &loaded.table.name)) {              \
    loaded.why = std::string(kAsoundName) + " has no " + #name; \
    return loaded;                                              \
  }
  ZAIFF_TOOL_ASOUND_FUNCTIONS(ZAIFF_TOOL_ASOUND_BIND)
#undef ZAIFF_TOOL_ASOUND_BIND
  loaded.ok = true;
  return loaded;
}

// alsa-lib prints its complaints to stderr unless told otherwise; the tool
// reports what matters itself.
extern "C" void SilentAlsaError(const char*, int, const char*, int, const char*, ...) {}

// The table, loaded once and silenced; nullptr with *why set when it
// cannot be loaded. Kept loaded to the end, as the library keeps its own.
const Asound* Alsa(std::string* why) {
  static const LoadedAsound loaded = [] {
    LoadedAsound l = Load();
    if (l.ok) l.table.snd_lib_error_set_handler(SilentAlsaError);
    return l;
  }();
  if (!loaded.ok) {
    *why = loaded.why;
    return nullptr;
  }
  return &loaded.table;
}

// Lists the card's devices that can capture; returns how many.
int ListCard(const Asound& a, std::FILE* out, int card) {
  const std::string name = "hw:" + std::to_string(card);
  snd_ctl_t* control = nullptr;
  if (a.snd_ctl_open(&control, name.c_str(), 0) < 0) return 0;
  // What snd_ctl_card_info_alloca and snd_pcm_info_alloca do, through the table.
  auto* cardInfo = static_cast<snd_ctl_card_info_t*>(alloca(a.snd_ctl_card_info_sizeof()));
  std::memset(cardInfo, 0, a.snd_ctl_card_info_sizeof());
  auto* pcmInfo = static_cast<snd_pcm_info_t*>(alloca(a.snd_pcm_info_sizeof()));
  std::memset(pcmInfo, 0, a.snd_pcm_info_sizeof());
  int listed = 0;
  if (a.snd_ctl_card_info(control, cardInfo) == 0) {
    for (int device = -1; a.snd_ctl_pcm_next_device(control, &device) == 0 && device >= 0;) {
      a.snd_pcm_info_set_device(pcmInfo, static_cast<unsigned>(device));
      a.snd_pcm_info_set_subdevice(pcmInfo, 0);
      a.snd_pcm_info_set_stream(pcmInfo, SND_PCM_STREAM_CAPTURE);
      if (a.snd_ctl_pcm_info(control, pcmInfo) < 0) continue;  // playback only
      std::fprintf(out, "  card %d: %s [%s], device %d: %s [%s] (-D plughw:%d,%d)\n", card,
                   a.snd_ctl_card_info_get_id(cardInfo), a.snd_ctl_card_info_get_name(cardInfo),
                   device, a.snd_pcm_info_get_id(pcmInfo), a.snd_pcm_info_get_name(pcmInfo), card,
                   device);
      ++listed;
    }
  }
  a.snd_ctl_close(control);
  return listed;
}

void ListHardware(const Asound& a, std::FILE* out) {
  std::fprintf(out, "Capture hardware:\n");
  int listed = 0;
  for (int card = -1; a.snd_card_next(&card) == 0 && card >= 0;) listed += ListCard(a, out, card);
  if (listed == 0) std::fprintf(out, "  (none found)\n");
}

void PrintDescription(std::FILE* out, const char* description) {
  const char* line = description;
  while (*line) {
    const char* end = line;
    while (*end && *end != '\n') ++end;
    std::fprintf(out, "    %.*s\n", static_cast<int>(end - line), line);
    line = *end ? end + 1 : end;
  }
}

void ListPcmNames(const Asound& a, std::FILE* out) {
  std::fprintf(out, "\nPCM names for -D:\n");
  void** hints = nullptr;
  if (a.snd_device_name_hint(-1, "pcm", &hints) < 0) return;
  for (void** hint = hints; *hint; ++hint) {
    char* name = a.snd_device_name_get_hint(*hint, "NAME");
    char* description = a.snd_device_name_get_hint(*hint, "DESC");
    char* direction = a.snd_device_name_get_hint(*hint, "IOID");  // null: both ways
    const bool capture = !direction || std::string(direction) == "Input";
    if (name && capture) {
      std::fprintf(out, "%s\n", name);
      if (description) PrintDescription(out, description);
    }
    std::free(name);
    std::free(description);
    std::free(direction);
  }
  a.snd_device_name_free_hint(hints);
}

}  // namespace

void ListCaptureDevices(std::FILE* out) {
  std::string why;
  const Asound* a = Alsa(&why);
  if (!a) {
    std::fprintf(out, "Capture hardware:\n  (none: %s)\n\nPCM names for -D:\n", why.c_str());
    return;
  }
  ListHardware(*a, out);
  ListPcmNames(*a, out);
}

std::string CaptureOpenError(const std::string& device) {
  std::string why;
  const Asound* a = Alsa(&why);
  if (!a) return why;
  snd_pcm_t* pcm = nullptr;
  const int result =
      a->snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (result < 0) return a->snd_strerror(result);
  a->snd_pcm_close(pcm);
  return "";
}

}  // namespace zaiff
