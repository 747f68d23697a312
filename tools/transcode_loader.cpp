// SPDX-License-Identifier: MIT
// transcode.h's functions in the tool: each loads the transcoding module at
// its first call and forwards to it. The module lies at a fixed place
// relative to the executable (ZAIFF_TRANSCODE_MODULE_FROM_BIN, the
// installed layout, which the build tree repeats), found from the
// executable's own path as the loader finds the library through $ORIGIN, so
// an installed tree can still be moved. Without /proc the executable's path
// is unknown; the module is then looked for where the build installs it
// (ZAIFF_TRANSCODE_MODULE_INSTALLED).
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "transcode.h"
#include "transcode_module.h"

namespace zaiff {
namespace {

struct LoadedModule {
  const TranscodeModule* module = nullptr;
  std::string why;  // when module is null
};

std::string ModulePath() {
  char exe[4096];
  const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof exe - 1)
    return ZAIFF_TRANSCODE_MODULE_INSTALLED;
  const std::string self(exe, static_cast<size_t>(length));
  return self.substr(0, self.rfind('/') + 1) + ZAIFF_TRANSCODE_MODULE_FROM_BIN;
}

LoadedModule Load() {
  LoadedModule loaded;
  const std::string path = ModulePath();
  const std::string failure = "the decoder cannot be loaded (" + path + "): ";
  // Never unloaded: the process ends soon after the last conversion.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* error = dlerror();
    loaded.why = failure + (error ? error : "unknown error");
    return loaded;
  }
  const auto entry = reinterpret_cast<TranscodeModuleEntry>(dlsym(handle, kTranscodeModuleEntry));
  const TranscodeModule* module = entry ? entry() : nullptr;
  if (!module || module->size != sizeof(TranscodeModule) ||
      std::strcmp(module->version, ZAIFF_VERSION) != 0) {
    loaded.why = failure + "it is not this release's (" + ZAIFF_VERSION + ")";
    dlclose(handle);
    return loaded;
  }
  loaded.module = module;
  return loaded;
}

// The module, loaded once for all threads; nullptr with *why set.
const TranscodeModule* Module(std::string* why) {
  static const LoadedModule loaded = Load();
  if (!loaded.module) *why = loaded.why;
  return loaded.module;
}

}  // namespace

bool ProbeSound(int fd, const DecodeView& view, SoundFacts* facts, std::string* why) {
  const TranscodeModule* module = Module(why);
  return module && module->probeSound(fd, view, facts, why);
}

bool TranscodeToWave(int fd, const DecodeView& view, const TranscodeRequest& request, int wave,
                     TranscodeReport* report, std::string* why) {
  const TranscodeModule* module = Module(why);
  return module && module->transcodeToWave(fd, view, request, wave, report, why);
}

bool MeasureSound(int fd, const DecodeView& view, uint32_t rate, SoundLevels* levels,
                  std::string* why) {
  const TranscodeModule* module = Module(why);
  return module && module->measureSound(fd, view, rate, levels, why);
}

}  // namespace zaiff
