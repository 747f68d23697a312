// SPDX-License-Identifier: MIT
// Mixing, resampling and the reduction to 8 bits, between the decoder and
// the tool's output, which writes the samples into the destination.
#include "transcode.h"

#include <soxr.h>

#include <cmath>
#include <memory>
#include <vector>

#include "sound_decoder.h"

namespace zaiff {
namespace {

// Frames decoded at a time: small enough to stay in the cache, large enough
// that the calls cost nothing.
constexpr size_t kBlockFrames = 4096;

// The 8-bit samples on their way to the tool's output, counted against the
// most a result may hold.
class WaveWriter {
 public:
  WaveWriter(const SampleOutput& output, uint64_t mostFrames)
      : output_(output), mostFrames_(mostFrames) {}

  bool Put(const unsigned char* samples, size_t count, std::string* why) {
    if (frames_ + count > mostFrames_) {
      *why = "longer than an AIFF file can hold (" + std::to_string(mostFrames_) + " frames)";
      return false;
    }
    outputCause_ = output_.put(output_.context, samples, count);
    if (outputCause_ != 0) return false;
    frames_ += count;
    return true;
  }

  uint64_t frames() const { return frames_; }
  int outputCause() const { return outputCause_; }

 private:
  SampleOutput output_;
  uint64_t mostFrames_;
  uint64_t frames_ = 0;
  int outputCause_ = 0;
};

// Triangular dither of one step of 8 bits, from two uniform values; the
// generator is seeded the same for every file, so a result can be made again.
class Quantiser {
 public:
  explicit Quantiser(bool dither) : dither_(dither) {}

  // Full scale +-1.0 to unsigned 8-bit, counting the samples that clip.
  void Run(const float* in, size_t count, unsigned char* out) {
    for (size_t i = 0; i < count; ++i) {
      double v = static_cast<double>(in[i]) * 128.0;
      if (dither_) v += Uniform() - Uniform();
      v = std::floor(v + 0.5);
      if (v > 127.0 || v < -128.0) {
        ++clipped_;
        v = v > 127.0 ? 127.0 : -128.0;
      }
      out[i] = static_cast<unsigned char>(static_cast<int>(v) + 128);
    }
  }

  uint64_t clipped() const { return clipped_; }

 private:
  double Uniform() {
    // xorshift64*: fast, and more than random enough for dither.
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return static_cast<double>((state_ * 2685821657736338717ull) >> 11) * 0x1.0p-53;
  }

  bool dither_;
  uint64_t state_ = 0x9E3779B97F4A7C15ull;
  uint64_t clipped_ = 0;
};

struct SoxrCloser {
  void operator()(soxr_t s) const { soxr_delete(s); }
};
using Resampler = std::unique_ptr<std::remove_pointer_t<soxr_t>, SoxrCloser>;

Resampler MakeResampler(uint32_t from, uint32_t to, std::string* why) {
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  // One thread each: a batch runs its files side by side already.
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t error = nullptr;
  soxr_t s = soxr_create(from, to, 1, &error, &io, &quality, &runtime);
  if (!s) *why = std::string("cannot resample: ") + (error ? error : "unknown error");
  return Resampler(s);
}

// 8-bit mono at the requested rate: each sample as it is.
bool CopySamples(SoundDecoder& decoder, WaveWriter& writer, std::string* why) {
  std::vector<int16_t> in(kBlockFrames);
  std::vector<unsigned char> out(kBlockFrames);
  for (;;) {
    const ssize_t n = decoder.ReadShort(in.data(), kBlockFrames, why);
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t i = 0; i < n; ++i) {
      out[static_cast<size_t>(i)] =
          static_cast<unsigned char>((in[static_cast<size_t>(i)] >> 8) + 128);
    }
    if (!writer.Put(out.data(), static_cast<size_t>(n), why)) return false;
  }
}

// The mean of the channels, frame by frame, in place. A sample that is not
// a number (a float file may hold any bits) becomes silence, before the
// resampler would spread it over its neighbours.
void Mix(float* frames, size_t count, unsigned channels) {
  const float scale = 1.0f / static_cast<float>(channels);
  for (size_t i = 0; i < count; ++i) {
    float sum = 0;
    for (unsigned c = 0; c < channels; ++c) sum += frames[i * channels + c];
    frames[i] = std::isfinite(sum) ? sum * scale : 0.0f;
  }
}

class Pipeline {
 public:
  Pipeline(WaveWriter& writer, Quantiser& quantiser, soxr_t resampler)
      : writer_(writer), quantiser_(quantiser), resampler_(resampler) {}

  // Takes count mono samples; nullptr at the end, to drain the resampler.
  bool Push(const float* mono, size_t count, std::string* why) {
    if (!resampler_) return Emit(mono, count, why);
    for (;;) {
      size_t used = 0, made = 0;
      const soxr_error_t error =
          soxr_process(resampler_, mono, count, &used, resampled_, kBlockFrames, &made);
      if (error) {
        *why = std::string("cannot resample: ") + error;
        return false;
      }
      if (!Emit(resampled_, made, why)) return false;
      if (mono) {
        mono += used;
        count -= used;
        if (count == 0) return true;
      } else if (made == 0) {
        return true;
      }
    }
  }

 private:
  bool Emit(const float* samples, size_t count, std::string* why) {
    quantiser_.Run(samples, count, bytes_);
    return writer_.Put(bytes_, count, why);
  }

  WaveWriter& writer_;
  Quantiser& quantiser_;
  soxr_t resampler_;
  float resampled_[kBlockFrames];
  unsigned char bytes_[kBlockFrames];
};

bool Convert(SoundDecoder& decoder, const TranscodeRequest& request, WaveWriter& writer,
             TranscodeReport* report, std::string* why) {
  const SoundFacts& facts = decoder.facts();
  Resampler resampler;
  if (report->resampled) {
    resampler = MakeResampler(facts.rate, request.rate, why);
    if (!resampler) return false;
  }
  Quantiser quantiser(request.dither);
  auto pipeline = std::make_unique<Pipeline>(writer, quantiser, resampler.get());
  std::vector<float> block(kBlockFrames * facts.channels);
  for (;;) {
    const ssize_t n = decoder.ReadFloat(block.data(), kBlockFrames, why);
    if (n < 0) return false;
    if (n == 0) break;
    Mix(block.data(), static_cast<size_t>(n), facts.channels);
    if (!pipeline->Push(block.data(), static_cast<size_t>(n), why)) return false;
  }
  if (resampler && !pipeline->Push(nullptr, 0, why)) return false;
  report->clipped = quantiser.clipped();
  return true;
}

}  // namespace

Probe ProbeSound(int fd, const DecodeView& view, SoundFacts* facts, std::string* why) {
  SoundDecoder decoder;
  const bool opened = decoder.Open(fd, view, why);
  *facts = decoder.facts();
  if (opened) return Probe::kSound;
  return decoder.unavailable() ? Probe::kNoDecoder : Probe::kNoSound;
}

bool MeasureSound(int fd, const DecodeView& view, TranscodeReport* report, std::string* why) {
  SoundDecoder decoder;
  if (!decoder.Open(fd, view, why)) return false;
  *report = TranscodeReport{};
  report->source = decoder.facts();
  std::vector<float> block(kBlockFrames * decoder.facts().channels);
  for (;;) {
    const ssize_t n = decoder.ReadFloat(block.data(), kBlockFrames, why);
    if (n < 0) return false;
    if (n == 0) break;
  }
  report->decoded = decoder.decoded();
  report->stopped = decoder.stopped();
  return true;
}

TranscodeOutcome TranscodeToSink(int fd, const DecodeView& view, const TranscodeRequest& request,
                                 const SampleOutput& output, TranscodeReport* report,
                                 std::string* why) {
  TranscodeOutcome outcome;
  SoundDecoder decoder;
  if (!decoder.Open(fd, view, why)) return outcome;
  const SoundFacts& facts = decoder.facts();
  *report = TranscodeReport{};
  report->source = facts;
  report->mixed = facts.channels > 1;
  report->resampled = facts.rate != request.rate;
  const bool exact = facts.EightBitPcm() && !report->mixed && !report->resampled;
  report->quantised = !exact;
  WaveWriter writer(output, request.mostFrames);
  outcome.done =
      exact ? CopySamples(decoder, writer, why) : Convert(decoder, request, writer, report, why);
  outcome.outputCause = writer.outputCause();
  report->frames = writer.frames();
  report->decoded = decoder.decoded();
  report->stopped = decoder.stopped();
  return outcome;
}

}  // namespace zaiff
