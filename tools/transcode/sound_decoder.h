// SPDX-License-Identifier: MIT
// The decoder behind transcode.h: libsndfile first, reading a regular file
// through its descriptor, so that a read error is told from the file's end
// and a stream's size field can be read as the decoder needs it; then
// libavformat and libavcodec (av_decoder.h) for what libsndfile does not
// read. A decoding error after some sound ends the sound there, as a
// truncated file does, and is kept for the report.
#ifndef ZAIFF_TOOLS_TRANSCODE_SOUND_DECODER_H
#define ZAIFF_TOOLS_TRANSCODE_SOUND_DECODER_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "transcode.h"

namespace zaiff {

// Why a decoder library did not open a file.
struct OpenFailure {
  std::string why;
  std::string container;     // its name, where the library names what it recognised
  bool recognised = false;   // it knew the container, and why says what it could not do
  bool readError = false;    // the file could not be read: no other decoder is tried
  bool unavailable = false;  // the decoder's libraries could not be loaded
};

// What a read of a decoder library returns besides a count of frames.
constexpr ssize_t kReadFailed = -1;     // the file could not be read: the conversion fails
constexpr ssize_t kDecodeStopped = -2;  // the decoder met what it cannot decode

// One decoder library's reading of an open file.
class DecoderBackend {
 public:
  virtual ~DecoderBackend() = default;
  // Up to frames frames, interleaved, into out at full scale +-1.0: the
  // count, 0 at the end, or kReadFailed / kDecodeStopped with *why set.
  virtual ssize_t ReadFloat(float* out, size_t frames, std::string* why) = 0;
  // The same at full scale +-32768.
  virtual ssize_t ReadShort(int16_t* out, size_t frames, std::string* why) = 0;
};

class SoundDecoder {
 public:
  SoundDecoder() = default;
  SoundDecoder(const SoundDecoder&) = delete;
  SoundDecoder& operator=(const SoundDecoder&) = delete;

  bool Open(int fd, const DecodeView& view, std::string* why);
  const SoundFacts& facts() const { return facts_; }

  // Up to frames frames, interleaved, into out: full scale is +-1.0 (float)
  // or +-32768 (short). Returns the count, 0 at the end, or -1 with *why set.
  ssize_t ReadFloat(float* out, size_t frames, std::string* why);
  ssize_t ReadShort(int16_t* out, size_t frames, std::string* why);

  // The frames read so far, and why the decoder stopped before the file's
  // end (empty when it did not).
  uint64_t decoded() const { return decoded_; }
  const std::string& stopped() const { return stopped_; }
  // After a failed Open: a decoder that might have read the file could not
  // be loaded.
  bool unavailable() const { return unavailable_; }

 private:
  ssize_t Count(ssize_t n, std::string* why);

  std::unique_ptr<DecoderBackend> backend_;
  SoundFacts facts_;
  uint64_t decoded_ = 0;
  std::string stopped_;
  bool unavailable_ = false;
};

// libsndfile's reading of fd, or nullptr with *failure set.
std::unique_ptr<DecoderBackend> OpenSndfileDecoder(int fd, const DecodeView& view,
                                                   SoundFacts* facts, OpenFailure* failure);

}  // namespace zaiff

#endif  // ZAIFF_TOOLS_TRANSCODE_SOUND_DECODER_H
