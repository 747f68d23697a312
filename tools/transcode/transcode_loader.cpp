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

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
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
  const std::string failure = "the decoding module " + path + " cannot be loaded: ";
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
      std::strcmp(module->version, ZAIFF_VERSION) != 0 || module->table != kTranscodeTable) {
    loaded.why = failure + "it is not this release's (" + ZAIFF_VERSION + ")";
    dlclose(handle);
    return loaded;
  }
  loaded.module = module;
  return loaded;
}

// The module, loaded once for all threads; nullptr with *why set. A
// failure is tried again at the next call: it may have been the moment's
// (no descriptor left, no memory), and a batch goes on past it.
const TranscodeModule* Module(std::string* why) {
  static std::atomic<const TranscodeModule*> loaded{nullptr};
  static std::mutex loading;
  if (const TranscodeModule* module = loaded.load(std::memory_order_acquire)) return module;
  const std::lock_guard<std::mutex> lock(loading);
  if (const TranscodeModule* module = loaded.load(std::memory_order_relaxed)) return module;
  const LoadedModule attempt = Load();
  if (!attempt.module) *why = attempt.why;
  loaded.store(attempt.module, std::memory_order_release);
  return attempt.module;
}

}  // namespace

bool LoadDecoders(std::string* why) {
  return Module(why) != nullptr;
}

Probe ProbeSound(int fd, const DecodeView& view, SoundFacts* facts, std::string* why) {
  const TranscodeModule* module = Module(why);
  return module ? module->probeSound(fd, view, facts, why) : Probe::kNoDecoder;
}

bool MeasureSound(int fd, const DecodeView& view, TranscodeReport* report, std::string* why) {
  const TranscodeModule* module = Module(why);
  return module && module->measureSound(fd, view, report, why);
}

TranscodeOutcome TranscodeToSink(int fd, const DecodeView& view, const TranscodeRequest& request,
                                 const SampleOutput& output, TranscodeReport* report,
                                 std::string* why) {
  const TranscodeModule* module = Module(why);
  if (!module) return TranscodeOutcome{};
  return module->transcodeToSink(fd, view, request, output, report, why);
}

bool MeasureLevels(int fd, const DecodeView& view, uint32_t rate, SoundLevels* levels,
                   std::string* why) {
  const TranscodeModule* module = Module(why);
  return module && module->measureLevels(fd, view, rate, levels, why);
}

}  // namespace zaiff
