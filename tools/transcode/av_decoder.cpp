// SPDX-License-Identifier: MIT
#include "av_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/macros.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
}

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

namespace zaiff {
namespace {

// libavformat and the libraries it needs (libavcodec, libavutil and the
// codecs' own, over a hundred) are loaded at the first source libsndfile
// does not read, not with the module: a WAV or a FLAC is decoded without
// them, as fast and as small as before. The names are those of the headers
// built against.
#define ZAIFF_AV_CALLS(X)          \
  X(av_frame_alloc)                \
  X(av_frame_free)                 \
  X(av_frame_unref)                \
  X(av_free)                       \
  X(av_freep)                      \
  X(av_get_exact_bits_per_sample)  \
  X(av_get_packed_sample_fmt)      \
  X(av_log_set_level)              \
  X(av_malloc)                     \
  X(av_packet_alloc)               \
  X(av_packet_free)                \
  X(av_packet_unref)               \
  X(av_probe_input_buffer2)        \
  X(av_read_frame)                 \
  X(av_rescale_q)                  \
  X(av_sample_fmt_is_planar)       \
  X(av_strdup)                     \
  X(av_strerror)                   \
  X(avcodec_alloc_context3)        \
  X(avcodec_descriptor_get)        \
  X(avcodec_find_decoder)          \
  X(avcodec_free_context)          \
  X(avcodec_get_name)              \
  X(avcodec_open2)                 \
  X(avcodec_parameters_to_context) \
  X(avcodec_receive_frame)         \
  X(avcodec_send_packet)           \
  X(avformat_alloc_context)        \
  X(avformat_close_input)          \
  X(avformat_find_stream_info)     \
  X(avformat_open_input)           \
  X(avio_alloc_context)            \
  X(avio_context_free)

struct AvCalls {
#define ZAIFF_AV_FIELD(name) decltype(&::name) name;
  ZAIFF_AV_CALLS(ZAIFF_AV_FIELD)
#undef ZAIFF_AV_FIELD
};

constexpr char kAvLibrary[] = "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR);

// Fills *calls from libavformat; "" or why it could not.
std::string LoadAvCalls(AvCalls* calls) {
  // Never unloaded once loaded, as the module itself is not.
  void* handle = dlopen(kAvLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* error = dlerror();
    return std::string(kAvLibrary) + " cannot be loaded: " + (error ? error : "unknown error");
  }
  bool all = true;
#define ZAIFF_AV_LOOK_UP(name)                         \
  {                                                    \
    void* symbol = dlsym(handle, #name);               \
    all = all && symbol != nullptr;                    \
    std::memcpy(&calls->name, &symbol, sizeof symbol); \
  }
  ZAIFF_AV_CALLS(ZAIFF_AV_LOOK_UP)
#undef ZAIFF_AV_LOOK_UP
  if (all) return "";
  dlclose(handle);
  return std::string(kAvLibrary) + " lacks a function the decoder calls";
}

std::atomic<const AvCalls*> loadedAv{nullptr};

// The libraries' calls, loaded once for all threads; nullptr with *why set.
// A failure is tried again at the next source, as the module's own load is:
// it may have been the moment's (no descriptor or no memory left).
const AvCalls* LoadAv(std::string* why) {
  static std::mutex loading;
  static AvCalls calls;
  if (const AvCalls* loaded = loadedAv.load(std::memory_order_acquire)) return loaded;
  const std::lock_guard<std::mutex> lock(loading);
  if (const AvCalls* loaded = loadedAv.load(std::memory_order_relaxed)) return loaded;
  *why = LoadAvCalls(&calls);
  if (!why->empty()) return nullptr;
  loadedAv.store(&calls, std::memory_order_release);
  return &calls;
}

// Only called once LoadAv has succeeded.
const AvCalls& Av() {
  return *loadedAv.load(std::memory_order_acquire);
}

constexpr int kIoBufferBytes = 64 << 10;
constexpr unsigned kMostChannels = 1024;

std::string AvText(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  Av().av_strerror(error, text, sizeof text);
  return text;
}

// The file as libavformat reads it: by offset, so that the descriptor's
// own offset (shared with whoever else holds it) is never moved.
struct Input {
  int fd = -1;
  uint64_t length = 0;
  uint64_t at = 0;
  int error = 0;  // the first read error, which the demuxer would take for the end
};

int ReadPacket(void* opaque, uint8_t* buffer, int size) {
  Input* in = static_cast<Input*>(opaque);
  for (;;) {
    const ssize_t n = pread(in->fd, buffer, static_cast<size_t>(size), static_cast<off_t>(in->at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      in->error = errno;
      return AVERROR(in->error);
    }
    if (n == 0) return AVERROR_EOF;
    in->at += static_cast<uint64_t>(n);
    return static_cast<int>(n);
  }
}

int64_t SeekTo(void* opaque, int64_t offset, int whence) {
  Input* in = static_cast<Input*>(opaque);
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE) return static_cast<int64_t>(in->length);
  int64_t base = 0;
  if (whence == SEEK_CUR) base = static_cast<int64_t>(in->at);
  if (whence == SEEK_END) base = static_cast<int64_t>(in->length);
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return AVERROR(EINVAL);
  if (offset > INT64_MAX - base || base + offset < 0) return AVERROR(EINVAL);
  in->at = static_cast<uint64_t>(base + offset);
  return base + offset;
}

// Only the file handed over is read: a playlist, a concatenation list or a
// reference in a QuickTime file would have the demuxer open what the file
// names, which may be any file the user can read. Demuxers that open one
// through io_open meet this; those that open their own context (concat)
// meet the empty list of protocols, which they inherit.
int RefuseOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

// The libraries' messages would reach the terminal out of the batch's order;
// what matters of them comes back as a result.
void SilenceLibraries() {
  static std::once_flag once;
  std::call_once(once, [] { Av().av_log_set_level(AV_LOG_QUIET); });
}

std::string ContainerName(const AVInputFormat* kind) {
  struct Known {
    const char* name;
    const char* shown;
  };
  static const Known kKnown[] = {
      {"mov,mp4,m4a,3gp,3g2,mj2", "MP4"},
      {"matroska,webm", "Matroska"},
      {"asf", "ASF"},
      {"ac3", "AC-3"},
      {"eac3", "E-AC-3"},
      {"mp3", "MPEG"},
      {"amr", "AMR"},
      {"avi", "AVI"},
      {"aac", "ADTS"},
      {"ogg", "Ogg"},
      {"wav", "WAV"},
      {"flac", "FLAC"},
      {"caf", "CAF"},
      {"mpegts", "MPEG-TS"},
      {"mpeg", "MPEG-PS"},
      {"aiff", "AIFF"},
      {"w64", "W64"},
      {"au", "AU"},
  };
  for (const Known& k : kKnown) {
    if (std::strcmp(kind->name, k.name) == 0) return k.shown;
  }
  return kind->long_name ? kind->long_name : kind->name;
}

// The encoding's name, and its sample size where it has a fixed one.
void Encoding(const AVCodecParameters* p, SoundFacts* facts) {
  struct Known {
    AVCodecID id;
    const char* name;
  };
  static const Known kKnown[] = {
      {AV_CODEC_ID_AAC, "AAC"},
      {AV_CODEC_ID_AAC_LATM, "AAC"},
      {AV_CODEC_ID_ALAC, "ALAC"},
      {AV_CODEC_ID_WMAV1, "WMA 1"},
      {AV_CODEC_ID_WMAV2, "WMA 2"},
      {AV_CODEC_ID_WMAPRO, "WMA Pro"},
      {AV_CODEC_ID_WMALOSSLESS, "WMA Lossless"},
      {AV_CODEC_ID_WMAVOICE, "WMA Voice"},
      {AV_CODEC_ID_AC3, "AC-3"},
      {AV_CODEC_ID_EAC3, "E-AC-3"},
      {AV_CODEC_ID_MP1, "MPEG layer I"},
      {AV_CODEC_ID_MP2, "MPEG layer II"},
      {AV_CODEC_ID_MP3, "MP3"},
      {AV_CODEC_ID_OPUS, "Opus"},
      {AV_CODEC_ID_VORBIS, "Vorbis"},
      {AV_CODEC_ID_AMR_NB, "AMR-NB"},
      {AV_CODEC_ID_AMR_WB, "AMR-WB"},
      {AV_CODEC_ID_FLAC, "FLAC"},
      {AV_CODEC_ID_PCM_MULAW, "mu-law"},
      {AV_CODEC_ID_PCM_ALAW, "A-law"},
  };
  for (const Known& k : kKnown) {
    if (k.id == p->codec_id) {
      facts->encoding = k.name;
      if (k.id == AV_CODEC_ID_ALAC || k.id == AV_CODEC_ID_FLAC) {
        facts->bits = static_cast<unsigned>(p->bits_per_raw_sample);
      }
      return;
    }
  }
  const char* name = Av().avcodec_get_name(p->codec_id);
  const AVCodecDescriptor* d = Av().avcodec_descriptor_get(p->codec_id);
  const int bits = Av().av_get_exact_bits_per_sample(p->codec_id);
  if (std::strncmp(name, "pcm_s", 5) == 0 || std::strncmp(name, "pcm_u", 5) == 0) {
    facts->encoding = "PCM";
  } else if (std::strncmp(name, "pcm_f", 5) == 0) {
    facts->encoding = "IEEE float";
  } else {
    facts->encoding = d && d->long_name ? d->long_name : name;
    return;
  }
  facts->bits = bits > 0 ? static_cast<unsigned>(bits) : 0;
}

// count frames of f from frame at, as interleaved floats at full scale +-1.0.
template <typename T>
void Interleave(const AVFrame* f, bool planar, unsigned channels, int at, int count, double scale,
                double offset, float* out) {
  for (unsigned c = 0; c < channels; ++c) {
    const T* in = reinterpret_cast<const T*>(f->extended_data[planar ? c : 0]);
    const size_t step = planar ? 1 : channels;
    const T* from = in + static_cast<size_t>(at) * step + (planar ? 0 : c);
    float* to = out + c;
    for (int i = 0; i < count; ++i) {
      to[static_cast<size_t>(i) * channels] = static_cast<float>(
          (static_cast<double>(from[static_cast<size_t>(i) * step]) - offset) * scale);
    }
  }
}

bool ToFloat(const AVFrame* f, unsigned channels, int at, int count, float* out) {
  const auto format = static_cast<AVSampleFormat>(f->format);
  const bool planar = Av().av_sample_fmt_is_planar(format) != 0;
  switch (Av().av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
      Interleave<uint8_t>(f, planar, channels, at, count, 1.0 / 128, 128, out);
      return true;
    case AV_SAMPLE_FMT_S16:
      Interleave<int16_t>(f, planar, channels, at, count, 1.0 / 32768, 0, out);
      return true;
    case AV_SAMPLE_FMT_S32:
      Interleave<int32_t>(f, planar, channels, at, count, 1.0 / 2147483648.0, 0, out);
      return true;
    case AV_SAMPLE_FMT_S64:
      Interleave<int64_t>(f, planar, channels, at, count, 1.0 / 9223372036854775808.0, 0, out);
      return true;
    case AV_SAMPLE_FMT_FLT:
      Interleave<float>(f, planar, channels, at, count, 1, 0, out);
      return true;
    case AV_SAMPLE_FMT_DBL:
      Interleave<double>(f, planar, channels, at, count, 1, 0, out);
      return true;
    default:
      return false;
  }
}

class AvDecoder : public DecoderBackend {
 public:
  ~AvDecoder() override;
  bool Open(int fd, uint64_t length, SoundFacts* facts, OpenFailure* failure);
  ssize_t ReadFloat(float* out, size_t frames, std::string* why) override;
  ssize_t ReadShort(int16_t* out, size_t frames, std::string* why) override;

 private:
  bool Fail(const std::string& why, bool recognised, OpenFailure* failure);
  bool OpenCodec(SoundFacts* facts, OpenFailure* failure);
  ssize_t NextFrame(std::string* why);
  ssize_t Feed(std::string* why);

  bool loaded_ = false;  // the libraries are there to free what follows
  Input input_;
  AVIOContext* io_ = nullptr;
  AVFormatContext* format_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  int stream_ = -1;
  unsigned channels_ = 0;
  int rate_ = 0;
  int used_ = 0;  // of frame_'s samples, those given out
  bool flushing_ = false;
  unsigned badPackets_ = 0;
  std::string damage_;   // what kept part of the sound from being decoded
  ssize_t pending_ = 0;  // a failure met after some frames, for the next read
  std::string pendingWhy_;
  std::vector<float> shortBlock_;
};

AvDecoder::~AvDecoder() {
  if (!loaded_) return;
  Av().av_frame_free(&frame_);
  Av().av_packet_free(&packet_);
  Av().avcodec_free_context(&codec_);
  Av().avformat_close_input(&format_);
  if (io_) Av().av_freep(&io_->buffer);
  Av().avio_context_free(&io_);
}

bool AvDecoder::Fail(const std::string& why, bool recognised, OpenFailure* failure) {
  failure->readError = input_.error != 0;
  failure->why = failure->readError ? std::strerror(input_.error) : why;
  failure->recognised = recognised;
  return false;
}

bool AvDecoder::Open(int fd, uint64_t length, SoundFacts* facts, OpenFailure* failure) {
  if (!LoadAv(&failure->why)) {
    failure->unavailable = true;
    return false;
  }
  loaded_ = true;
  SilenceLibraries();
  input_ = Input{fd, length, 0, 0};
  auto* buffer = static_cast<unsigned char*>(Av().av_malloc(kIoBufferBytes));
  if (buffer)
    io_ = Av().avio_alloc_context(buffer, kIoBufferBytes, 0, &input_, ReadPacket, nullptr, SeekTo);
  if (!io_) {
    Av().av_free(buffer);
    return Fail("out of memory", false, failure);
  }
  const AVInputFormat* kind = nullptr;
  if (Av().av_probe_input_buffer2(io_, &kind, "", nullptr, 0, 0) < 0 || !kind) {
    return Fail("no container known here", false, failure);
  }
  failure->container = ContainerName(kind);
  format_ = Av().avformat_alloc_context();
  if (!format_) return Fail("out of memory", false, failure);
  format_->pb = io_;
  format_->flags |= AVFMT_FLAG_CUSTOM_IO;
  format_->io_open = RefuseOpen;
  format_->protocol_whitelist = Av().av_strdup("none");
  if (!format_->protocol_whitelist) return Fail("out of memory", false, failure);
  int error = Av().avformat_open_input(&format_, nullptr, kind, nullptr);
  if (error < 0) return Fail(AvText(error), true, failure);
  // What it finds is kept for the reads that follow; a failure leaves the
  // parameters the header gave.
  Av().avformat_find_stream_info(format_, nullptr);
  if (input_.error != 0) return Fail("", true, failure);
  for (unsigned i = 0; i < format_->nb_streams; ++i) {
    AVStream* s = format_->streams[i];
    if (stream_ < 0 && s->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      stream_ = static_cast<int>(i);
    } else {
      s->discard = AVDISCARD_ALL;
    }
  }
  // A picture or a silent video: not a sound file, as the caller tells.
  if (stream_ < 0) return Fail("no audio stream", false, failure);
  return OpenCodec(facts, failure);
}

bool AvDecoder::OpenCodec(SoundFacts* facts, OpenFailure* failure) {
  const AVStream* stream = format_->streams[stream_];
  const AVCodecParameters* p = stream->codecpar;
  const AVCodec* codec = Av().avcodec_find_decoder(p->codec_id);
  if (!codec)
    return Fail(std::string("no decoder for ") + Av().avcodec_get_name(p->codec_id), true, failure);
  codec_ = Av().avcodec_alloc_context3(codec);
  packet_ = Av().av_packet_alloc();
  frame_ = Av().av_frame_alloc();
  if (!codec_ || !packet_ || !frame_) return Fail("out of memory", true, failure);
  int error = Av().avcodec_parameters_to_context(codec_, p);
  codec_->pkt_timebase = stream->time_base;
  // One thread each: a batch runs its files side by side already.
  codec_->thread_count = 1;
  if (error >= 0) error = Av().avcodec_open2(codec_, codec, nullptr);
  if (error < 0) return Fail(AvText(error), true, failure);
  channels_ = static_cast<unsigned>(codec_->ch_layout.nb_channels);
  rate_ = codec_->sample_rate;
  if (codec_->ch_layout.nb_channels < 1 || rate_ < 1) {
    return Fail("no channels or no rate", true, failure);
  }
  // libsndfile's own limit, which keeps a block of frames small whatever a
  // header claims.
  if (channels_ > kMostChannels) {
    return Fail(std::to_string(channels_) + " channels, more than " + std::to_string(kMostChannels),
                true, failure);
  }
  facts->container = failure->container;
  Encoding(p, facts);
  facts->rate = static_cast<uint32_t>(rate_);
  facts->channels = channels_;
  // A length worked out from the bit rate is a guess, not what the file says.
  int64_t duration = stream->duration;
  AVRational base = stream->time_base;
  if (duration == AV_NOPTS_VALUE || duration <= 0) {
    duration = format_->duration;
    base = AVRational{1, AV_TIME_BASE};
  }
  const bool told = duration != AV_NOPTS_VALUE && duration > 0 &&
                    format_->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE;
  facts->frames =
      told ? static_cast<uint64_t>(Av().av_rescale_q(duration, base, AVRational{1, rate_})) : 0;
  return true;
}

// Gives the decoder the next packet of the stream, or the end.
ssize_t AvDecoder::Feed(std::string* why) {
  for (;;) {
    const int read = Av().av_read_frame(format_, packet_);
    if (input_.error != 0) {
      *why = std::string(std::strerror(input_.error)) + " while reading the source";
      return kReadFailed;
    }
    if (read < 0) {
      // The end, or what a cut file leaves: the decoder gives what it holds.
      if (read != AVERROR_EOF && damage_.empty()) damage_ = AvText(read);
      flushing_ = true;
      Av().avcodec_send_packet(codec_, nullptr);
      return 1;
    }
    if (packet_->stream_index != stream_) {
      Av().av_packet_unref(packet_);
      continue;
    }
    const int sent = Av().avcodec_send_packet(codec_, packet_);
    Av().av_packet_unref(packet_);
    // A packet that does not decode is passed over, as players do; the
    // report counts them.
    if (sent < 0 && sent != AVERROR(EAGAIN)) {
      if (badPackets_++ == 0) damage_ = AvText(sent);
      continue;
    }
    return 1;
  }
}

// Decodes the next frame into frame_: 1, 0 at the end, or kReadFailed /
// kDecodeStopped.
ssize_t AvDecoder::NextFrame(std::string* why) {
  Av().av_frame_unref(frame_);
  used_ = 0;
  for (;;) {
    const int got = Av().avcodec_receive_frame(codec_, frame_);
    if (got == 0) {
      if (frame_->ch_layout.nb_channels != codec_->ch_layout.nb_channels ||
          static_cast<unsigned>(frame_->ch_layout.nb_channels) != channels_ ||
          frame_->sample_rate != rate_) {
        *why = "its channels or its rate change part-way through";
        return kDecodeStopped;
      }
      return 1;
    }
    if (got == AVERROR_EOF || (got == AVERROR(EAGAIN) && flushing_)) {
      if (damage_.empty()) return 0;
      *why = badPackets_ > 1 ? std::to_string(badPackets_) + " packets not decoded: " + damage_
                             : damage_;
      damage_.clear();
      return kDecodeStopped;
    }
    if (got != AVERROR(EAGAIN)) {
      *why = AvText(got);
      return kDecodeStopped;
    }
    const ssize_t fed = Feed(why);
    if (fed < 0) return fed;
  }
}

ssize_t AvDecoder::ReadFloat(float* out, size_t frames, std::string* why) {
  if (pending_ < 0) {
    *why = pendingWhy_;
    return pending_;
  }
  size_t done = 0;
  while (done < frames) {
    if (used_ >= frame_->nb_samples) {
      const ssize_t next = NextFrame(why);
      if (next < 0 && done == 0) return next;
      if (next < 0) {  // what came before is given first, the failure at the next call
        pending_ = next;
        pendingWhy_ = *why;
      }
      if (next <= 0) break;
      continue;
    }
    const int count = static_cast<int>(
        std::min<size_t>(frames - done, static_cast<size_t>(frame_->nb_samples - used_)));
    if (!ToFloat(frame_, channels_, used_, count, out + done * channels_)) {
      *why = "samples of a kind not known here";
      return done == 0 ? kDecodeStopped : static_cast<ssize_t>(done);
    }
    used_ += count;
    done += static_cast<size_t>(count);
  }
  return static_cast<ssize_t>(done);
}

ssize_t AvDecoder::ReadShort(int16_t* out, size_t frames, std::string* why) {
  shortBlock_.resize(frames * channels_);
  const ssize_t n = ReadFloat(shortBlock_.data(), frames, why);
  for (ssize_t i = 0; i < n * static_cast<ssize_t>(channels_); ++i) {
    const double v =
        std::nearbyint(static_cast<double>(shortBlock_[static_cast<size_t>(i)]) * 32768);
    out[i] = static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
  }
  return n;
}

}  // namespace

std::unique_ptr<DecoderBackend> OpenAvDecoder(int fd, uint64_t length, SoundFacts* facts,
                                              OpenFailure* failure) {
  auto decoder = std::make_unique<AvDecoder>();
  if (!decoder->Open(fd, length, facts, failure)) return nullptr;
  return decoder;
}

}  // namespace zaiff
