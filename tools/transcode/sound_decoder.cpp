// SPDX-License-Identifier: MIT
#include "sound_decoder.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace zaiff {
namespace {

using File = SoundDecoder::File;

// libsndfile keeps the cause of a failed open in one variable for the whole
// process; opens are made one at a time so that each reads its own.
std::mutex& OpenLock() {
  static std::mutex lock;
  return lock;
}

sf_count_t Length(void* user) {
  return static_cast<sf_count_t>(static_cast<File*>(user)->length);
}

// An unmatched whence leaves base at 0, so SEEK_SET counts from the start. A target past the end
// is accepted, and Read then finds nothing there; a negative one fails and leaves the position as
// it was.
sf_count_t Seek(sf_count_t offset, int whence, void* user) {
  File* f = static_cast<File*>(user);
  int64_t base = 0;
  if (whence == SEEK_CUR) base = static_cast<int64_t>(f->at);
  if (whence == SEEK_END) base = static_cast<int64_t>(f->length);
  const int64_t to = base + offset;
  if (to < 0) return -1;
  f->at = static_cast<uint64_t>(to);
  return to;
}

// A stream's size fields, when asked for, read as 0xFFFFFFFF.
void OpenSizes(const File& f, uint64_t from, unsigned char* bytes, size_t count) {
  for (const uint64_t at : f.view.openSizesAt) {
    // An offset of 0 marks an entry with no field to open.
    if (at == 0) continue;
    for (uint64_t i = at; i < at + 4; ++i) {
      // A read may cover only part of a field, so each byte is tested by itself. With a field at
      // 4, a read of 6 bytes from 0 changes bytes[4] and bytes[5], and the next read, from 6,
      // changes its first two.
      if (i >= from && i < from + count) bytes[i - from] = 0xFF;
    }
  }
}

// Reads with pread from f->at, so the descriptor's own position is neither used nor moved. Once an
// error is recorded, every later call returns 0 bytes, which is why Open and Finish must look at
// File::error themselves.
sf_count_t Read(void* data, sf_count_t count, void* user) {
  File* f = static_cast<File*>(user);
  auto* bytes = static_cast<unsigned char*>(data);
  size_t got = 0;
  const auto want = static_cast<size_t>(count);
  while (got < want && f->error == 0) {
    const ssize_t n = pread(f->fd, bytes + got, want - got, static_cast<off_t>(f->at + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) f->error = errno;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // This must come before f->at advances, since the offset passed has to be that of bytes[0].
  OpenSizes(*f, f->at, bytes, got);
  f->at += got;
  return static_cast<sf_count_t>(got);
}

// Fills the write slot of the callback table; the file is opened with SFM_READ only.
sf_count_t Write(const void*, sf_count_t, void*) {
  return 0;
}

sf_count_t Tell(void* user) {
  return static_cast<sf_count_t>(static_cast<File*>(user)->at);
}

std::string ContainerName(int major, SNDFILE* sound) {
  switch (major) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:
      return "WAV";
    case SF_FORMAT_AIFF:
      return "AIFF";
    case SF_FORMAT_AU:
      return "AU";
    case SF_FORMAT_W64:
      return "W64";
    case SF_FORMAT_RF64:
      return "RF64";
    case SF_FORMAT_CAF:
      return "CAF";
    case SF_FORMAT_FLAC:
      return "FLAC";
    case SF_FORMAT_OGG:
      return "Ogg";
    case SF_FORMAT_MPEG:
      return "MPEG";
    default:
      break;
  }
  SF_FORMAT_INFO info{};
  info.format = major;
  if (sf_command(sound, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name) {
    return info.name;
  }
  // The container type sits above the low 16 bits, so 0x110000 would read "format 17".
  return "format " + std::to_string(major >> 16);
}

// The encoding's name and its sample size, where it has one.
void Encoding(int subtype, SNDFILE* sound, SoundFacts* facts) {
  struct Known {
    int subtype;
    const char* name;
    unsigned bits;
  };
  static const Known kKnown[] = {
      {SF_FORMAT_PCM_S8, "PCM", 8},
      {SF_FORMAT_PCM_U8, "PCM", 8},
      {SF_FORMAT_PCM_16, "PCM", 16},
      {SF_FORMAT_PCM_24, "PCM", 24},
      {SF_FORMAT_PCM_32, "PCM", 32},
      {SF_FORMAT_FLOAT, "IEEE float", 32},
      {SF_FORMAT_DOUBLE, "IEEE float", 64},
      {SF_FORMAT_ULAW, "mu-law", 0},
      {SF_FORMAT_ALAW, "A-law", 0},
      {SF_FORMAT_VORBIS, "Vorbis", 0},
      {SF_FORMAT_OPUS, "Opus", 0},
      {SF_FORMAT_MPEG_LAYER_I, "MPEG layer I", 0},
      {SF_FORMAT_MPEG_LAYER_II, "MPEG layer II", 0},
      {SF_FORMAT_MPEG_LAYER_III, "MP3", 0},
  };
  for (const Known& k : kKnown) {
    if (k.subtype == subtype) {
      facts->encoding = k.name;
      facts->bits = k.bits;
      return;
    }
  }
  // For a subtype outside the table only the name is set; bits keeps the value it had.
  SF_FORMAT_INFO info{};
  info.format = subtype;
  const bool named = sf_command(sound, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name;
  facts->encoding = named ? info.name : "encoding " + std::to_string(subtype);
}

}  // namespace

SoundDecoder::~SoundDecoder() {
  if (sound_) sf_close(static_cast<SNDFILE*>(sound_));
}

bool SoundDecoder::Open(int fd, const DecodeView& view, std::string* why) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *why = std::strerror(errno);
    return false;
  }
  // libsndfile holds the address of file_ until sf_close, so the state is a member and not a local
  // of Open. The descriptor stays the caller's to close, and must remain open while samples are
  // read.
  file_ = File{fd, static_cast<uint64_t>(st.st_size), 0, view, 0};
  static SF_VIRTUAL_IO io = {Length, Seek, Read, Write, Tell};
  SF_INFO info{};
  {
    // The lock spans the sf_strerror call too, or another thread's open could replace the message
    // first.
    const std::lock_guard<std::mutex> lock(OpenLock());
    sound_ = sf_open_virtual(&io, SFM_READ, &info, &file_);
    if (!sound_) *why = sf_strerror(nullptr);
  }
  // A read error replaces libsndfile's own message, and refuses the file even if the open
  // succeeded on the bytes it got. The destructor closes the handle in that case.
  if (file_.error != 0) *why = std::strerror(file_.error);
  if (!sound_ || file_.error != 0) return false;
  SNDFILE* sound = static_cast<SNDFILE*>(sound_);
  if (info.channels < 1 || info.samplerate < 1) {
    *why = "no channels or no rate";
    return false;
  }
  facts_.container = ContainerName(info.format & SF_FORMAT_TYPEMASK, sound);
  Encoding(info.format & SF_FORMAT_SUBMASK, sound, &facts_);
  facts_.rate = static_cast<uint32_t>(info.samplerate);
  facts_.channels = static_cast<unsigned>(info.channels);
  // A stream that did not count its frames (FLAC written to a pipe) says the most there can be.
  const bool counted = info.frames > 0 && info.frames != SF_COUNT_MAX;
  // Zero means that the number of frames is not known.
  facts_.frames = counted ? static_cast<uint64_t>(info.frames) : 0;
  return true;
}

// Turns a libsndfile count into the result of ReadFloat and ReadShort. A file error wins over
// everything, so frames decoded before it in the same call are dropped; a decoder error counts
// only when no frames came.
ssize_t SoundDecoder::Finish(int64_t count, std::string* why) {
  if (file_.error != 0) {
    *why = std::string(std::strerror(file_.error)) + " while reading the source";
    return -1;
  }
  const int error = sf_error(static_cast<SNDFILE*>(sound_));
  if (count <= 0 && error != SF_ERR_NO_ERROR) {
    *why = sf_error_number(error);
    return -1;
  }
  return count < 0 ? 0 : static_cast<ssize_t>(count);
}

// The count is in frames, so out needs room for frames times channels values: 4096 stereo frames
// take 8192 floats.
ssize_t SoundDecoder::ReadFloat(float* out, size_t frames, std::string* why) {
  const sf_count_t n =
      sf_readf_float(static_cast<SNDFILE*>(sound_), out, static_cast<sf_count_t>(frames));
  return Finish(n, why);
}

// Samples of 8 bits arrive in the upper byte, which CopySamples relies on: an unsigned 200 becomes
// 72 * 256 = 18432, and shifting right by 8 and adding 128 gives 200 again.
ssize_t SoundDecoder::ReadShort(int16_t* out, size_t frames, std::string* why) {
  const sf_count_t n =
      sf_readf_short(static_cast<SNDFILE*>(sound_), out, static_cast<sf_count_t>(frames));
  return Finish(n, why);
}

}  // namespace zaiff
