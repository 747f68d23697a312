// SPDX-License-Identifier: MIT
// The decoder behind transcode.h: libsndfile, reading a regular file through
// its descriptor, so that a read error is told from the file's end and a
// stream's size field can be read as the decoder needs it.
#ifndef ZAIFF_TOOLS_TRANSCODE_SOUND_DECODER_H
#define ZAIFF_TOOLS_TRANSCODE_SOUND_DECODER_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "transcode.h"

namespace zaiff {

class SoundDecoder {
 public:
  SoundDecoder() = default;
  ~SoundDecoder();
  SoundDecoder(const SoundDecoder&) = delete;
  SoundDecoder& operator=(const SoundDecoder&) = delete;

  bool Open(int fd, const DecodeView& view, std::string* why);
  const SoundFacts& facts() const { return facts_; }

  // Up to frames frames, interleaved, into out: full scale is +-1.0 (float)
  // or +-32768 (short). Returns the count, 0 at the end, or -1 with *why set.
  ssize_t ReadFloat(float* out, size_t frames, std::string* why);
  ssize_t ReadShort(int16_t* out, size_t frames, std::string* why);

  // The state the file layer under the decoder keeps; public for the
  // decoder's callbacks.
  struct File {
    int fd = -1;
    uint64_t length = 0;
    uint64_t at = 0;
    DecodeView view;
    int error = 0;  // the first read error, which the decoder would take for the end
  };

 private:
  ssize_t Finish(int64_t count, std::string* why);

  File file_;
  void* sound_ = nullptr;  // SNDFILE*
  SoundFacts facts_;
};

}  // namespace zaiff

#endif  // ZAIFF_TOOLS_TRANSCODE_SOUND_DECODER_H
