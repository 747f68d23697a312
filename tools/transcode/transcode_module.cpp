// SPDX-License-Identifier: MIT
// The entry point of the transcoding module: the only symbol it exports.
#include "transcode_module.h"

namespace {

const zaiff::TranscodeModule kModule = {sizeof(zaiff::TranscodeModule), ZAIFF_VERSION,
                                        zaiff::kTranscodeTable, &zaiff::ProbeSound,
                                        &zaiff::TranscodeToSink, &zaiff::MeasureSound,
                                        &zaiff::MeasureLevels};

}  // namespace

extern "C" __attribute__((visibility("default"))) const zaiff::TranscodeModule*
zaiff_transcode_module() {
  return &kModule;
}
