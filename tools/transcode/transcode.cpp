// SPDX-License-Identifier: MIT
// Mixing, resampling and the reduction to 8 bits, between the decoder and
// the tool's output, which writes the samples into the destination.
#include "transcode.h"

#include <soxr.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "reduce.h"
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

// Where the mixed and resampled samples go, a block at a time.
class SampleSink {
 public:
  virtual bool Take(const float* samples, size_t count, std::string* why) = 0;

 protected:
  ~SampleSink() = default;
};

class Pipeline {
 public:
  Pipeline(SampleSink& sink, soxr_t resampler) : sink_(sink), resampler_(resampler) {}

  // Takes count mono samples; nullptr at the end, to drain the resampler.
  bool Push(const float* mono, size_t count, std::string* why) {
    if (!resampler_) return sink_.Take(mono, count, why);
    for (;;) {
      size_t used = 0, made = 0;
      const soxr_error_t error =
          soxr_process(resampler_, mono, count, &used, resampled_, kBlockFrames, &made);
      if (error) {
        *why = std::string("cannot resample: ") + error;
        return false;
      }
      if (!sink_.Take(resampled_, made, why)) return false;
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
  SampleSink& sink_;
  soxr_t resampler_;
  float resampled_[kBlockFrames];
};

// The decoded sound, mixed to mono and resampled to rate, into sink.
bool Decode(SoundDecoder& decoder, uint32_t rate, SampleSink& sink, std::string* why) {
  const SoundFacts& facts = decoder.facts();
  Resampler resampler;
  if (facts.rate != rate) {
    resampler = MakeResampler(facts.rate, rate, why);
    if (!resampler) return false;
  }
  auto pipeline = std::make_unique<Pipeline>(sink, resampler.get());
  std::vector<float> block(kBlockFrames * facts.channels);
  std::vector<float> mono(kBlockFrames);
  for (;;) {
    const ssize_t n = decoder.ReadFloat(block.data(), kBlockFrames, why);
    if (n < 0) return false;
    if (n == 0) break;
    Mix(block.data(), static_cast<size_t>(n), facts.channels, mono.data());
    if (!pipeline->Push(mono.data(), static_cast<size_t>(n), why)) return false;
  }
  return !resampler || pipeline->Push(nullptr, 0, why);
}

// The samples measured, reduced to 8 bits and written.
class Reduction final : public SampleSink {
 public:
  Reduction(const TranscodeRequest& request, WaveWriter& writer)
      : quantiser_(request.dither, request.rate, request.gain), writer_(writer) {}

  bool Take(const float* samples, size_t count, std::string* why) override {
    peak_ = std::max(peak_, PeakOf(samples, count));
    return writer_.Put(bytes_, quantiser_.Run(samples, count, bytes_), why);
  }
  bool Finish(std::string* why) { return writer_.Put(bytes_, quantiser_.Finish(bytes_), why); }

  const Quantiser& quantiser() const { return quantiser_; }
  float peak() const { return peak_; }

 private:
  Quantiser quantiser_;
  float peak_ = 0;
  WaveWriter& writer_;
  unsigned char bytes_[kBlockFrames + Quantiser::kMostHeld];
};

// The samples measured, and reduced as the default conversion would, to
// count what it would clip.
class Measurement final : public SampleSink {
 public:
  explicit Measurement(uint32_t rate) : quantiser_(Dither::kTpdf, rate) {}

  bool Take(const float* samples, size_t count, std::string*) override {
    levels_.Add(samples, count);
    quantiser_.Run(samples, count, bytes_);
    return true;
  }

  const Quantiser& quantiser() const { return quantiser_; }
  const Levels& levels() const { return levels_; }

 private:
  Quantiser quantiser_;
  Levels levels_;
  unsigned char bytes_[kBlockFrames + Quantiser::kMostHeld];
};

bool Convert(SoundDecoder& decoder, const TranscodeRequest& request, WaveWriter& writer,
             TranscodeReport* report, std::string* why) {
  auto reduction = std::make_unique<Reduction>(request, writer);
  if (!Decode(decoder, request.rate, *reduction, why) || !reduction->Finish(why)) return false;
  report->clipped = reduction->quantiser().clipped();
  report->peak = reduction->peak();
  report->shaped = reduction->quantiser().shapes();
  report->gain = request.gain;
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
  const bool exact =
      facts.EightBitPcm() && !report->mixed && !report->resampled && request.gain == 1.0f;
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

bool MeasureLevels(int fd, const DecodeView& view, uint32_t rate, SoundLevels* levels,
                   std::string* why) {
  SoundDecoder decoder;
  if (!decoder.Open(fd, view, why)) return false;
  *levels = SoundLevels{};
  levels->source = decoder.facts();
  auto measurement = std::make_unique<Measurement>(rate);
  if (!Decode(decoder, rate, *measurement, why)) return false;
  levels->levels = measurement->levels();
  levels->clipped = measurement->quantiser().clipped();
  return true;
}

}  // namespace zaiff
