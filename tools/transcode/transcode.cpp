// SPDX-License-Identifier: MIT
// Mixing, resampling and the reduction to 8 bits, between the decoder and
// the canonical WAV file the library reads.
#include "transcode.h"

#include <soxr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
constexpr size_t kWaveHeaderSize = 44;

void Put16(unsigned char* at, uint32_t v) {
  at[0] = static_cast<unsigned char>(v);
  at[1] = static_cast<unsigned char>(v >> 8);
}

void Put32(unsigned char* at, uint32_t v) {
  Put16(at, v);
  Put16(at + 2, v >> 16);
}

// The canonical header of 8-bit mono PCM; no pad byte follows an odd data
// chunk, since the library would take it for a sample.
void WaveHeader(uint32_t rate, uint32_t dataBytes, unsigned char* h) {
  std::memcpy(h, "RIFF\0\0\0\0WAVEfmt ", 16);
  Put32(h + 4, 36 + dataBytes);
  Put32(h + 16, 16);
  Put16(h + 20, 1);  // PCM
  Put16(h + 22, 1);  // mono
  Put32(h + 24, rate);
  Put32(h + 28, rate);  // bytes per second
  Put16(h + 32, 1);     // block align
  Put16(h + 34, 8);
  std::memcpy(h + 36, "data", 4);
  Put32(h + 40, dataBytes);
}

bool PWriteAll(int fd, const unsigned char* data, size_t bytes, uint64_t at) {
  while (bytes > 0) {
    const ssize_t n = pwrite(fd, data, bytes, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    at += static_cast<uint64_t>(n);
    bytes -= static_cast<size_t>(n);
  }
  return true;
}

// The 8-bit samples on their way into the WAV file.
class WaveWriter {
 public:
  WaveWriter(int fd, uint64_t mostFrames) : fd_(fd), mostFrames_(mostFrames) {}

  bool Put(const unsigned char* samples, size_t count, std::string* why) {
    if (frames_ + count > mostFrames_) {
      *why = "longer than an AIFF file can hold (" + std::to_string(mostFrames_) + " frames)";
      return false;
    }
    if (!PWriteAll(fd_, samples, count, kWaveHeaderSize + frames_)) {
      *why = "cannot write the temporary file: " + std::string(std::strerror(errno));
      return false;
    }
    frames_ += count;
    return true;
  }

  bool Finish(uint32_t rate, std::string* why) {
    unsigned char header[kWaveHeaderSize];
    WaveHeader(rate, static_cast<uint32_t>(frames_), header);
    if (!PWriteAll(fd_, header, sizeof header, 0)) {
      *why = "cannot write the temporary file: " + std::string(std::strerror(errno));
      return false;
    }
    return true;
  }

  uint64_t frames() const { return frames_; }

 private:
  int fd_;
  uint64_t mostFrames_;
  uint64_t frames_ = 0;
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

bool ProbeSound(int fd, const DecodeView& view, SoundFacts* facts, std::string* why) {
  SoundDecoder decoder;
  if (!decoder.Open(fd, view, why)) return false;
  *facts = decoder.facts();
  return true;
}

bool TranscodeToWave(int fd, const DecodeView& view, const TranscodeRequest& request, int wave,
                     TranscodeReport* report, std::string* why) {
  SoundDecoder decoder;
  if (!decoder.Open(fd, view, why)) return false;
  const SoundFacts& facts = decoder.facts();
  *report = TranscodeReport{};
  report->source = facts;
  report->mixed = facts.channels > 1;
  report->resampled = facts.rate != request.rate;
  const bool exact =
      facts.EightBitPcm() && !report->mixed && !report->resampled && request.gain == 1.0f;
  report->quantised = !exact;
  WaveWriter writer(wave, request.mostFrames);
  const bool done =
      exact ? CopySamples(decoder, writer, why) : Convert(decoder, request, writer, report, why);
  if (!done || !writer.Finish(request.rate, why)) return false;
  report->frames = writer.frames();
  return true;
}

bool MeasureSound(int fd, const DecodeView& view, uint32_t rate, SoundLevels* levels,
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
