// SPDX-License-Identifier: MIT
// Mixing, resampling and the reduction to 8 bits, between the decoder and
// the tool's output, which writes the samples into the destination.
#include "transcode.h"

#include <pthread.h>
#include <signal.h>
#include <soxr.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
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

// The decoded blocks, mixed to mono (Mix), in the decoder's order.
class Blocks {
 public:
  // The next block's samples (*mono valid until the next call): the
  // count, 0 at the end, or negative with *why set.
  virtual ssize_t Next(const float** mono, std::string* why) = 0;

 protected:
  ~Blocks() = default;
};

// Decoded on the calling thread, as they are asked for.
class DecodedHere final : public Blocks {
 public:
  explicit DecodedHere(SoundDecoder& decoder)
      : decoder_(decoder), block_(kBlockFrames * decoder.facts().channels), mono_(kBlockFrames) {}

  ssize_t Next(const float** mono, std::string* why) override {
    *mono = mono_.data();
    const ssize_t n = decoder_.ReadFloat(block_.data(), kBlockFrames, why);
    if (n > 0) Mix(block_.data(), static_cast<size_t>(n), decoder_.facts().channels, mono_.data());
    return n;
  }

 private:
  SoundDecoder& decoder_;
  std::vector<float> block_, mono_;
};

// Decoded on a thread of their own, a few blocks ahead of the one that
// takes them: the decoder's work then overlaps the resampler, the
// reduction and the writes instead of adding to them. The blocks are the ones
// DecodedHere makes, in the same order, so the result is the same byte for
// byte. The end and a failure travel through the ring as a block's count,
// with the decoder's words beside it; the decoding thread waits while the
// ring is full and stops at the next block once the taker gives up.
//
// The decoding thread mixes each block to mono too: half a stereo block's
// bytes then cross between the cores (FLAC to 11,025 Hz: 69 ms against
// 93 ms mixed on the taker's side, the other rows the same).
//
// A side that has to wait sleeps until kBatch blocks can go its way, not
// one: a wake-up for each block cost more than the overlap saved (a
// context switch each way for 1,400 blocks of a 2-minute source).
class DecodedAhead final : public Blocks {
 public:
  explicit DecodedAhead(SoundDecoder& decoder) : decoder_(decoder) {
    for (Slot& slot : ring_) slot.mono.resize(kBlockFrames);
    scratch_.resize(kBlockFrames * decoder.facts().channels);
  }
  DecodedAhead(const DecodedAhead&) = delete;
  DecodedAhead& operator=(const DecodedAhead&) = delete;
  ~DecodedAhead() {
    if (!started_) return;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      cancelled_ = true;
    }
    roomMade_.notify_one();
    pthread_join(thread_, nullptr);
  }

  // False when no thread could be made: the caller decodes on its own.
  // The thread takes no signals: the tool's handlers run on the threads
  // that write, which it knows to stop.
  bool Start() {
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    started_ = pthread_create(&thread_, nullptr, &DecodedAhead::Run, this) == 0;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return started_;
  }

  ssize_t Next(const float** mono, std::string* why) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (taken_) {
      // The block handed out last time is the decoder's to fill again.
      head_ = (head_ + 1) % kSlots;
      --ready_;
      taken_ = false;
      if (decoderWaits_ && ready_ <= kSlots - kBatch) roomMade_.notify_one();
    }
    if (ready_ == 0) {
      takerWaits_ = true;
      blocksMade_.wait(lock, [&] { return ready_ >= kBatch || ended_; });
      takerWaits_ = false;
    }
    Slot& slot = ring_[head_];
    taken_ = true;
    *mono = slot.mono.data();
    if (slot.count < 0) *why = slot.why;
    return slot.count;
  }

 private:
  static constexpr size_t kSlots = 8;
  static constexpr size_t kBatch = kSlots / 2;
  struct Slot {
    std::vector<float> mono;
    ssize_t count = 0;
    std::string why;
  };

  static void* Run(void* self) {
    static_cast<DecodedAhead*>(self)->Decode();
    return nullptr;
  }

  void Decode() {
    for (size_t tail = 0;; tail = (tail + 1) % kSlots) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (ready_ == kSlots) {
          decoderWaits_ = true;
          roomMade_.wait(lock, [&] { return cancelled_ || ready_ <= kSlots - kBatch; });
          decoderWaits_ = false;
        }
        if (cancelled_) return;
      }
      // The slot is the decoder's alone until it is counted as ready.
      Slot& slot = ring_[tail];
      slot.count = decoder_.ReadFloat(scratch_.data(), kBlockFrames, &slot.why);
      if (slot.count > 0) {
        Mix(scratch_.data(), static_cast<size_t>(slot.count), decoder_.facts().channels,
            slot.mono.data());
      }
      const bool last = slot.count <= 0;
      const std::lock_guard<std::mutex> lock(mutex_);
      ++ready_;
      ended_ = last;
      if (takerWaits_ && (ready_ >= kBatch || ended_)) blocksMade_.notify_one();
      if (last) return;
    }
  }

  SoundDecoder& decoder_;
  std::vector<float> scratch_;
  Slot ring_[kSlots];
  std::mutex mutex_;
  std::condition_variable blocksMade_, roomMade_;
  size_t head_ = 0;   // the block the taker reads next
  size_t ready_ = 0;  // blocks decoded and not given back, from head_ on
  bool taken_ = false;
  bool ended_ = false;  // the decoder's last block is in the ring
  bool takerWaits_ = false, decoderWaits_ = false;
  bool cancelled_ = false;
  bool started_ = false;
  pthread_t thread_{};
};

// A source at least this long is decoded on a thread of its own. Below
// it the thread's start and the hand-overs cost what the overlap saves:
// converting 1 s of 48 kHz stereo to 44,100 Hz took the same with two
// threads as with one in WAV, FLAC and MP3, 2 s of FLAC and MP3 0.9 x,
// 4 s 0.82 x; WAV, cheap to decode, gains from about 8 s on.
constexpr uint64_t kAheadMilliseconds = 2000;

bool DecodesAhead(const SoundFacts& facts, unsigned flags) {
  if ((flags & kTranscodeOneThread) != 0) return false;
  // A source that does not tell its length may be of any length.
  return facts.frames == 0 || facts.frames * 1000 >= kAheadMilliseconds * facts.rate;
}

// The blocks, mixed to mono and resampled to rate, into sink.
bool MixAndResample(Blocks& blocks, const SoundFacts& facts, uint32_t rate, SampleSink& sink,
                    std::string* why) {
  Resampler resampler;
  if (facts.rate != rate) {
    resampler = MakeResampler(facts.rate, rate, why);
    if (!resampler) return false;
  }
  auto pipeline = std::make_unique<Pipeline>(sink, resampler.get());
  for (;;) {
    const float* mono = nullptr;
    const ssize_t n = blocks.Next(&mono, why);
    if (n < 0) return false;
    if (n == 0) break;
    if (!pipeline->Push(mono, static_cast<size_t>(n), why)) return false;
  }
  return !resampler || pipeline->Push(nullptr, 0, why);
}

// The decoded sound, mixed to mono and resampled to rate, into sink: on
// two threads where DecodesAhead says, else on this one. The decoding
// thread has ended when this returns, whatever the outcome.
bool Decode(SoundDecoder& decoder, uint32_t rate, unsigned flags, SampleSink& sink,
            std::string* why) {
  if (DecodesAhead(decoder.facts(), flags)) {
    auto ahead = std::make_unique<DecodedAhead>(decoder);
    if (ahead->Start()) return MixAndResample(*ahead, decoder.facts(), rate, sink, why);
  }
  DecodedHere here(decoder);
  return MixAndResample(here, decoder.facts(), rate, sink, why);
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
  if (!Decode(decoder, request.rate, request.flags, *reduction, why) || !reduction->Finish(why)) {
    return false;
  }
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
  if (!Decode(decoder, rate, kTranscodeOneThread, *measurement, why)) return false;
  levels->levels = measurement->levels();
  levels->clipped = measurement->quantiser().clipped();
  return true;
}

}  // namespace zaiff
