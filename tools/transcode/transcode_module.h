// SPDX-License-Identifier: MIT
// The transcoding module's one entry point. transcode.h's functions, with
// libsndfile and libsoxr behind them, are built into a shared module of
// their own (zorvane-aiff-transcode.so) that the tool loads the first time
// a source needs decoding, so that a conversion of the library's own input
// never loads those libraries or the many they pull in.
//
// The table passes C++ types: the module and the tool come from one build,
// which the version (the release) and the table's size check.
#ifndef ZAIFF_TOOLS_TRANSCODE_TRANSCODE_MODULE_H
#define ZAIFF_TOOLS_TRANSCODE_TRANSCODE_MODULE_H

#include <cstddef>

#include "transcode.h"

namespace zaiff {

// The table's own number, raised whenever an entry's meaning changes while
// its size does not: 2 hands samples to an output instead of writing a
// WAV file; 4 adds TranscodeRequest::flags.
constexpr unsigned kTranscodeTable = 4;

struct TranscodeModule {
  size_t size;          // sizeof(TranscodeModule) in the module
  const char* version;  // the release the module was built for
  unsigned table;       // kTranscodeTable in the module
  Probe (*probeSound)(int fd, const DecodeView& view, SoundFacts* facts, std::string* why);
  TranscodeOutcome (*transcodeToSink)(int fd, const DecodeView& view,
                                      const TranscodeRequest& request, const SampleOutput& output,
                                      TranscodeReport* report, std::string* why);
  bool (*measureSound)(int fd, const DecodeView& view, TranscodeReport* report, std::string* why);
  bool (*measureLevels)(int fd, const DecodeView& view, uint32_t rate, SoundLevels* levels,
                        std::string* why);
};

// The name under which the module exports its entry, a function of type
// TranscodeModuleEntry.
constexpr char kTranscodeModuleEntry[] = "zaiff_transcode_module";
using TranscodeModuleEntry = const TranscodeModule* (*)();

}  // namespace zaiff

#endif  // ZAIFF_TOOLS_TRANSCODE_TRANSCODE_MODULE_H
