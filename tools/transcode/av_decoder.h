// SPDX-License-Identifier: MIT
// The second decoder behind SoundDecoder: libavformat and libavcodec, for
// what libsndfile does not read (AAC and ALAC in MP4, WMA, AC-3, the sound
// of a video, ...). It reads the file through its descriptor alone and
// opens nothing else, whatever the file names.
#ifndef ZAIFF_TOOLS_TRANSCODE_AV_DECODER_H
#define ZAIFF_TOOLS_TRANSCODE_AV_DECODER_H

#include <memory>
#include <string>

#include "sound_decoder.h"

namespace zaiff {

// A decoder of the first audio stream of fd (length bytes, read with
// pread), or nullptr with *failure set.
std::unique_ptr<DecoderBackend> OpenAvDecoder(int fd, uint64_t length, SoundFacts* facts,
                                              OpenFailure* failure);

}  // namespace zaiff

#endif  // ZAIFF_TOOLS_TRANSCODE_AV_DECODER_H
