// SPDX-License-Identifier: MIT
#include "sound_decoder.h"

#include "av_decoder.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace zaiff {
namespace {

// The state the file layer under libsndfile keeps.
struct File {
  // Borrowed: nothing here closes it, so the caller must keep it open for as long as the decoder
  // lives.
  int fd = -1;
  uint64_t length = 0;
  // The position libsndfile believes it is at. Reads go through pread at this offset, so the
  // descriptor's own offset is neither used nor moved.
  uint64_t at = 0;
  DecodeView view;
  int error = 0;  // the first read error, which the decoder would take for the end
};

// libsndfile keeps the cause of a failed open in one variable for the whole
// process; opens are made one at a time so that each reads its own.
std::mutex& OpenLock() {
  static std::mutex lock;
  return lock;
}

sf_count_t Length(void* user) {
  return static_cast<sf_count_t>(static_cast<File*>(user)->length);
}

// Moves only File::at, with no system call. A position past the end is accepted, and the next Read
// there finds nothing; one before the start is refused and leaves the position as it was.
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
    // Zero marks an entry with no field to open, so a field at the very start of the file cannot
    // be named.
    if (at == 0) continue;
    // Each of the four bytes is tested alone, because a read may begin or end inside the field.
    // With at 40 and a read of 10 bytes from 42, only bytes 42 and 43 are in reach, and they
    // become bytes[0] and bytes[1].
    for (uint64_t i = at; i < at + 4; ++i) {
      if (i >= from && i < from + count) bytes[i - from] = 0xFF;
    }
  }
}

sf_count_t Read(void* data, sf_count_t count, void* user) {
  File* f = static_cast<File*>(user);
  auto* bytes = static_cast<unsigned char*>(data);
  size_t got = 0;
  const auto want = static_cast<size_t>(count);
  // Loops because pread may return less than was asked for. An error is sticky: once one is
  // recorded, every later call returns 0 without touching the file.
  while (got < want && f->error == 0) {
    const ssize_t n = pread(f->fd, bytes + got, want - got, static_cast<off_t>(f->at + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) f->error = errno;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // Must come before the position advances, since f->at is still the file offset of bytes[0]. Only
  // the bytes really read are patched.
  OpenSizes(*f, f->at, bytes, got);
  f->at += got;
  return static_cast<sf_count_t>(got);
}

// Fills the table's write entry; the file is opened with SFM_READ, so there is nothing to write.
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
  // For a container not listed above, the library is asked for its own name.
  SF_FORMAT_INFO info{};
  info.format = major;
  if (sf_command(sound, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name) {
    return info.name;
  }
  // The container type sits above the low 16 bits of the format word, so 0x120000 gives "format
  // 18".
  return "format " + std::to_string(major >> 16);
}

// The encoding's name and its sample size, where it has one.
void Encoding(int subtype, SNDFILE* sound, SoundFacts* facts) {
  struct Known {
    int subtype;
    const char* name;
    // 0 where the encoding has no fixed sample size.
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
  // An encoding outside the table gets the library's name or its number; facts->bits is left as it
  // was.
  SF_FORMAT_INFO info{};
  info.format = subtype;
  const bool named = sf_command(sound, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name;
  facts->encoding = named ? info.name : "encoding " + std::to_string(subtype);
}

// Formats libsndfile knows by a file's name alone, having no header: tried
// only when their bytes are like no other kind's. A raw GSM 6.10 file is
// frames of 33 bytes, each beginning with the codec's 0xD nibble.
struct RawKind {
  const char* extension;
  int format;
  int rate;
  bool gsmFrames;
};

const RawKind kRawKinds[] = {
    {"gsm", SF_FORMAT_RAW | SF_FORMAT_GSM610, 8000, true},
    {"vox", SF_FORMAT_RAW | SF_FORMAT_VOX_ADPCM, 8000, false},
    {"vox8", SF_FORMAT_RAW | SF_FORMAT_VOX_ADPCM, 8000, false},
    {"vox6", SF_FORMAT_RAW | SF_FORMAT_VOX_ADPCM, 6000, false},
};

constexpr uint64_t kGsmFrameBytes = 33;

bool LooksLikeGsm(const File& f) {
  // The empty file needs its own test, as 0 is a multiple of 33 too. 1650 bytes pass as 50 frames;
  // 1651 do not.
  if (f.length == 0 || f.length % kGsmFrameBytes != 0) return false;
  unsigned char first = 0;
  // At most the first 64 frames are checked, one byte from each. A first byte of 0xD5 passes, 0xC5
  // does not, and a byte that cannot be read counts as no match.
  for (uint64_t at = 0; at < f.length && at < 64 * kGsmFrameBytes; at += kGsmFrameBytes) {
    if (pread(f.fd, &first, 1, static_cast<off_t>(at)) != 1 || (first >> 4) != 0xD) return false;
  }
  return true;
}

const RawKind* RawKindOf(const File& f) {
  for (const RawKind& k : kRawKinds) {
    if (f.view.extension == k.extension && (!k.gsmFrames || LooksLikeGsm(f))) return &k;
  }
  return nullptr;
}

// libsndfile holds the address of file_ while sound_ is open, so an open decoder must stay where
// it is in memory; OpenSndfileDecoder keeps it on the heap for that.
class SndfileDecoder : public DecoderBackend {
 public:
  ~SndfileDecoder() override {
    if (sound_) sf_close(sound_);
  }

  bool Open(int fd, const DecodeView& view, SoundFacts* facts, OpenFailure* failure);
  ssize_t ReadFloat(float* out, size_t frames, std::string* why) override {
    return Finish(sf_readf_float(sound_, out, static_cast<sf_count_t>(frames)), why);
  }
  ssize_t ReadShort(int16_t* out, size_t frames, std::string* why) override {
    return Finish(sf_readf_short(sound_, out, static_cast<sf_count_t>(frames)), why);
  }

 private:
  SNDFILE* OpenVirtual(SF_INFO* info, OpenFailure* failure);
  ssize_t Finish(sf_count_t count, std::string* why);

  File file_;
  SNDFILE* sound_ = nullptr;
};

SNDFILE* SndfileDecoder::OpenVirtual(SF_INFO* info, OpenFailure* failure) {
  static SF_VIRTUAL_IO io = {Length, Seek, Read, Write, Tell};
  // A second attempt must start from the beginning again, since the first has moved the position.
  file_.at = 0;
  // Held until the function returns, so that the error text and code read below belong to this
  // open and not to another thread's.
  const std::lock_guard<std::mutex> lock(OpenLock());
  SNDFILE* sound = sf_open_virtual(&io, SFM_READ, info, &file_);
  if (!sound) {
    failure->why = sf_strerror(nullptr);
    failure->recognised = sf_error(nullptr) != SF_ERR_UNRECOGNISED_FORMAT;
  }
  return sound;
}

bool SndfileDecoder::Open(int fd, const DecodeView& view, SoundFacts* facts, OpenFailure* failure) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    failure->why = std::strerror(errno);
    failure->readError = true;
    return false;
  }
  file_ = File{fd, static_cast<uint64_t>(st.st_size), 0, view, 0};
  SF_INFO info{};
  sound_ = OpenVirtual(&info, failure);
  // Raw kinds are tried only when the format was unrecognised: a file whose container was known
  // but failed to open keeps that failure.
  const RawKind* raw = !sound_ && !failure->recognised ? RawKindOf(file_) : nullptr;
  if (raw) {
    // Clears what the first attempt may have left. A headerless file tells the library nothing, so
    // format, rate and channels have to be given beforehand.
    info = SF_INFO{};
    info.format = raw->format;
    info.samplerate = raw->rate;
    info.channels = 1;
    sound_ = OpenVirtual(&info, failure);
  }
  // Checked even when the open succeeded, because libsndfile sees a failed read as the end of the
  // file. The system's reason replaces whatever the library made of it.
  if (file_.error != 0) {
    failure->why = std::strerror(file_.error);
    failure->readError = true;
  }
  // sound_ may be open here; the destructor closes it.
  if (!sound_ || file_.error != 0) return false;
  if (info.channels < 1 || info.samplerate < 1) {
    failure->why = "no channels or no rate";
    failure->recognised = true;
    return false;
  }
  facts->container = raw ? "raw " + std::string(raw->extension) + " (known by its name)"
                         : ContainerName(info.format & SF_FORMAT_TYPEMASK, sound_);
  Encoding(info.format & SF_FORMAT_SUBMASK, sound_, facts);
  facts->rate = static_cast<uint32_t>(info.samplerate);
  facts->channels = static_cast<unsigned>(info.channels);
  // A stream that did not count its frames (FLAC written to a pipe) says the most there can be.
  const bool counted = info.frames > 0 && info.frames != SF_COUNT_MAX;
  // 0 stands for a length that is not known.
  facts->frames = counted ? static_cast<uint64_t>(info.frames) : 0;
  return true;
}

ssize_t SndfileDecoder::Finish(sf_count_t count, std::string* why) {
  // Comes first, and drops even frames that were decoded, since a read error would otherwise pass
  // for a normal end.
  if (file_.error != 0) {
    *why = std::string(std::strerror(file_.error)) + " while reading the source";
    return kReadFailed;
  }
  const int error = sf_error(sound_);
  // An error that comes with some frames is not reported by this call; the frames are delivered.
  if (count <= 0 && error != SF_ERR_NO_ERROR) {
    *why = sf_error_number(error);
    return kDecodeStopped;
  }
  return count < 0 ? 0 : static_cast<ssize_t>(count);
}

}  // namespace

std::unique_ptr<DecoderBackend> OpenSndfileDecoder(int fd, const DecodeView& view,
                                                   SoundFacts* facts, OpenFailure* failure) {
  auto decoder = std::make_unique<SndfileDecoder>();
  if (!decoder->Open(fd, view, facts, failure)) return nullptr;
  return decoder;
}

// libsndfile first: what it reads it reads as it always has. Each decoder's
// reason is kept where it knew the container.
bool SoundDecoder::Open(int fd, const DecodeView& view, std::string* why) {
  OpenFailure sndfile;
  backend_ = OpenSndfileDecoder(fd, view, &facts_, &sndfile);
  if (backend_) return true;
  if (sndfile.readError) {
    *why = sndfile.why;
    return false;
  }
  facts_ = SoundFacts{};
  struct stat st;
  OpenFailure av;
  // OpenAvDecoder is given the length, which is taken afresh here because the first decoder keeps
  // its own to itself.
  if (fstat(fd, &st) == 0) {
    backend_ = OpenAvDecoder(fd, static_cast<uint64_t>(st.st_size), &facts_, &av);
  } else {
    av.why = std::strerror(errno);
    av.readError = true;
  }
  if (backend_) return true;
  if (av.readError) {
    *why = av.why;
    return false;
  }
  // Tested before the reasons are gathered, so that a missing library is not reported as a file
  // that cannot be read.
  if (av.unavailable) {
    // Nothing can be said of what only FFmpeg's libraries read.
    *why = av.why + " (libsndfile: " + sndfile.why + ")";
    unavailable_ = true;
    facts_ = SoundFacts{};
    return false;
  }
  // If both knew the container the result reads "libsndfile: X; libavformat: Y"; if one did, only
  // its part. If neither did, libsndfile's plain reason is used.
  std::string reasons;
  if (sndfile.recognised) reasons = "libsndfile: " + sndfile.why;
  if (av.recognised)
    reasons += (reasons.empty() ? "" : "; ") + std::string("libavformat: ") + av.why;
  *why = reasons.empty() ? sndfile.why : reasons;
  facts_ = SoundFacts{};
  // A container name left after a failed Open tells the caller that the file was recognised as
  // sound; "sound" serves when libavformat gave no name.
  if (!reasons.empty()) facts_.container = av.container.empty() ? "sound" : av.container;
  return false;
}

// A decoding error once some sound was read ends the sound there, as
// peers do; before any, the file holds nothing this decoder can read.
ssize_t SoundDecoder::Count(ssize_t n, std::string* why) {
  // After 4096 good frames, kDecodeStopped becomes 0, an ordinary end, with the reason kept in
  // stopped_. As the very first result it becomes -1. kReadFailed is -1 at any point.
  if (n == kDecodeStopped && decoded_ > 0) {
    stopped_ = *why;
    return 0;
  }
  if (n == kDecodeStopped) *why = "no sound decodes from its start (" + *why + ")";
  if (n < 0) return -1;
  decoded_ += static_cast<uint64_t>(n);
  return n;
}

ssize_t SoundDecoder::ReadFloat(float* out, size_t frames, std::string* why) {
  // Once stopped, the backend is not called again and each read reports the end. Open must have
  // succeeded before the first read, as backend_ is used unchecked.
  if (!stopped_.empty()) return 0;
  return Count(backend_->ReadFloat(out, frames, why), why);
}

ssize_t SoundDecoder::ReadShort(int16_t* out, size_t frames, std::string* why) {
  if (!stopped_.empty()) return 0;
  // Both sample types go through Count, so they share one frame count and one stop.
  return Count(backend_->ReadShort(out, frames, why), why);
}

}  // namespace zaiff
