// SPDX-License-Identifier: MIT
#include "conversion_plan.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>

#include "aiff/aiff_format.h"
#include "cli_common.h"
#include "conversion_check.h"
#include "file_signature.h"

namespace zaiff {
namespace {

// Kept in ascending order: RuleRate takes the first rate that is high enough and falls back on the
// last.
constexpr uint32_t kTargetRates[] = {11025, 22050, 44100};

// A WAV written to a stream that could not go back to fill in its sizes
// may leave 0 in them: the samples then run to the file's end. A container
// size of 0 hides the chunks from the header reader, which is given them
// again as if the size were open.
DecodeView ViewOf(const Source& source) {
  DecodeView view;
  HeaderInfo h = source.header();
  if (h.kind != FileKind::kWave) return view;
  if (h.containerSize == 0) {
    StartBytes start = source.start();
    // Bytes 4 to 7 of a WAV hold the container size. Only this copy is changed, so that ReadHeader
    // takes the size as UINT32_MAX and goes on to the chunks.
    std::fill(start.begin() + 4, start.begin() + 8, 0xFF);
    h = ReadHeader(start.data(), start.size(), source.length());
    view.openSizesAt[0] = 4;
  }
  // The container size also counts as open when it ends no later than the samples begin: 36 with
  // the samples at 44 gives 36 + 8 <= 44. The sum is made in 64 bits, as it could wrap in 32.
  const bool containerOpen =
      h.containerSize == UINT32_MAX || uint64_t{h.containerSize} + 8 <= h.dataOffset;
  if (h.hasData && h.dataSize == 0 && h.fileLength > h.dataOffset && containerOpen) {
    // The data chunk's size is the four bytes just before its samples: at 40 when they begin at
    // 44.
    view.openSizesAt[1] = h.dataOffset - 4;
  } else {
    // Without an open data size the container's mark is taken back too, so the decoder gets the
    // file's sizes as they stand.
    view.openSizesAt[0] = 0;
  }
  return view;
}

// How the 8 bits were reached; shaping has a filter for 44,100 Hz only.
const char* DitherWord(Dither dither, uint32_t rate) {
  switch (dither) {
    case Dither::kTpdf:
      break;
    case Dither::kShaped:
      return rate == 44100 ? "dithered with noise shaping" : "dithered (no shaping below 44100 Hz)";
    case Dither::kNone:
      return "rounded";
  }
  return "dithered";
}

// "normalised: +39.9 dB", "gain -6.0 dB".
std::string GainText(float gain, bool normalised) {
  return (normalised ? "normalised: " : "gain ") + DecibelText(Decibels(gain)) + " dB";
}

// The kind is left at ConversionPlan's default; only the reason is filled in.
ConversionPlan Refused(const std::string& why) {
  ConversionPlan plan;
  plan.refusal = why;
  return plan;
}

std::string Channels(unsigned n) {
  if (n == 1) return "mono";
  if (n == 2) return "stereo";
  return std::to_string(n) + " channels";
}

// A source seen by the decoder: what it seems to be when the decoder reads
// no sound in it.
ConversionPlan Undecodable(const Source& source, const std::string& decoderSays) {
  const HeaderInfo& h = source.header();
  if (h.kind == FileKind::kWave) {
    return Refused("a WAV file whose samples cannot be decoded (" + decoderSays + ")");
  }
  if (h.kind == FileKind::kAiff) {
    return Refused("an AIFF file whose samples cannot be decoded (" + decoderSays + ")");
  }
  const StartBytes& start = source.start();
  return Refused("not a sound file: it seems to be " + WhatItSeemsToBe(start.data(), start.size()));
}

// How many frames the source's become at another rate.
uint64_t FramesAt(uint64_t frames, uint32_t from, uint32_t to) {
  // Whole seconds and the rest are converted apart, which keeps the products small, and the result
  // is rounded down. 100000 frames from 48000 to 44100 Hz: 2 * 44100 = 88200, plus 4000 * 44100 /
  // 48000 = 3675, gives 91875. A rate of 0 would divide by zero, so the count is then returned
  // unchanged.
  return from == 0 ? frames : frames / from * to + frames % from * to / from;
}

// A descriptor the decoder reads the source through, or -1 with *why set. A
// stream read only for its header (info's) has just its first bytes, which
// are given to the decoder in a temporary file of their own.
int OpenForProbe(const Source& source, std::string* why) {
  if (!source.libraryPath().empty()) {
    const int fd = source.Duplicate();
    if (fd < 0) *why = "cannot open it again: " + ErrorText(errno);
    return fd;
  }
  std::string directory;
  const int fd = UnnamedTemporaryFile(&directory);
  if (fd < 0) {
    *why = "cannot make a temporary file in " + directory + ": " + ErrorText(errno);
    return -1;
  }
  const StartBytes& start = source.start();
  size_t done = 0;
  while (done < start.size()) {
    // pwrite leaves the descriptor's own offset at 0, so the decoder starts at the first byte
    // without a seek.
    const ssize_t n =
        pwrite(fd, start.data() + done, start.size() - done, static_cast<off_t>(done));
    // A signal that interrupts the write before any byte is written is no failure; a short write
    // is continued from done.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *why = "cannot write a temporary file in " + directory + ": " + ErrorText(errno);
      close(fd);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return fd;
}

}  // namespace

bool IsTargetRate(uint32_t rate) {
  for (uint32_t r : kTargetRates) {
    if (r == rate) return true;
  }
  return false;
}

// The lowest target rate that is not below the source's, or the highest there is: 8000 gives
// 11025, 32000 gives 44100, and 96000 also gives 44100.
uint32_t RuleRate(uint32_t sourceRate) {
  for (uint32_t r : kTargetRates) {
    if (sourceRate <= r) return r;
  }
  return kTargetRates[2];
}

// The cheap answers come first, from the header alone; only a source that they do not settle is
// opened and probed. A requestedRate of 0 leaves the choice to RuleRate. The caller closes
// nothing, as the probe's descriptor does not outlive the call.
ConversionPlan PlanConversion(const Source& source, uint32_t requestedRate, bool changesLevel) {
  const HeaderInfo& h = source.header();
  if (h.unfinishedRecording) {
    return Refused("an unfinished recording; \"zorvane-aiff repair\" writes its final header");
  }
  const bool canonical = h.kind == FileKind::kWave && source.length() >= kWaveHeaderBytes &&
                         ConversionFaults(h, source.overLimit()).empty();
  // This plan is made without the decoder, so its facts and view keep their defaults; DescribePlan
  // reads neither for this kind.
  if (canonical && !changesLevel && (requestedRate == 0 || requestedRate == h.sampleRate)) {
    ConversionPlan plan;
    plan.kind = PlanKind::kAsItIs;
    plan.rate = h.sampleRate;
    return plan;
  }
  if (source.overLimit()) {
    return Refused("a stream longer than a temporary copy of it may be");
  }
  std::string why;
  const int fd = OpenForProbe(source, &why);
  if (fd < 0) return Refused(why);
  ConversionPlan plan;
  plan.view = ViewOf(source);
  const bool decoded = ProbeSound(fd, plan.view, &plan.facts, &why);
  // Closed before the result is looked at, so that a refusal does not leak the descriptor.
  close(fd);
  if (!decoded) return Undecodable(source, why);
  // Only the stream's first bytes were there to be read: a count of frames
  // in them would be a guess about the rest.
  if (source.libraryPath().empty() && source.length() > source.start().size()) {
    // With 0 frames the length check below passes; TranscodeSource hands the same limit to the
    // transcoder as mostFrames.
    plan.facts.frames = 0;
  }
  plan.rate = requestedRate != 0 ? requestedRate : RuleRate(plan.facts.rate);
  // The output is mono with 8 bits a sample, so one frame is one byte and a count of frames can be
  // held against a limit in bytes.
  if (FramesAt(plan.facts.frames, plan.facts.rate, plan.rate) > kAIFFMaxSampleBytes) {
    return Refused("longer than an AIFF file can hold at " + std::to_string(plan.rate) + " Hz");
  }
  // Each condition rules out one step that would alter samples: reducing the bits, mixing,
  // resampling and a change of level.
  const bool exact = plan.facts.EightBitPcm() && plan.facts.channels == 1 &&
                     plan.facts.rate == plan.rate && !changesLevel;
  plan.kind = exact ? PlanKind::kSampleExact : PlanKind::kTranscode;
  return plan;
}

std::string SampleLabel(const SoundFacts& f) {
  if (f.encoding == "PCM") return std::to_string(f.bits) + "-bit";
  if (f.encoding == "IEEE float") return std::to_string(f.bits) + "-bit float";
  return f.encoding;
}

const char* PlanWord(PlanKind kind) {
  switch (kind) {
    case PlanKind::kAsItIs:
      return "byte-exact";
    case PlanKind::kSampleExact:
      return "sample-exact";
    case PlanKind::kTranscode:
      return "transcoded";
    case PlanKind::kRefused:
      break;
  }
  return "refused";
}

// The steps stand in a fixed order, and rate and channels appear only where they change. A 16-bit
// stereo source at 48000 Hz with kTpdf gives "transcoded: 48000 → 44100 Hz, 2 → 1 channels, 16 → 8
// bits, dithered".
std::string DescribePlan(const ConversionPlan& plan, Dither dither) {
  const SoundFacts& f = plan.facts;
  switch (plan.kind) {
    case PlanKind::kAsItIs:
      return "converted as it is (byte-exact)";
    case PlanKind::kSampleExact:
      return "transcoded: 8-bit samples copied as they are (sample-exact)";
    case PlanKind::kRefused:
      return "refused: " + plan.refusal;
    case PlanKind::kTranscode:
      break;
  }
  std::string text = "transcoded: ";
  if (f.rate != plan.rate) {
    text += std::to_string(f.rate) + " → " + std::to_string(plan.rate) + " Hz, ";
  }
  if (f.channels != 1) text += std::to_string(f.channels) + " → 1 channels, ";
  // PCM gives the bare number because "bits" follows; a float source reads "32-bit float → 8
  // bits".
  const std::string from = f.encoding == "PCM" ? std::to_string(f.bits) : SampleLabel(f);
  text += from + " → 8 bits, ";
  return text + DitherWord(dither, plan.rate);
}

// For amplitudes, hence the factor 20: a level of 0.5 is about -6.0 dB, and 0 gives minus
// infinity.
double Decibels(double level) {
  return 20.0 * std::log10(level);
}

std::string DecibelText(double decibels) {
  char text[32];
  std::snprintf(text, sizeof text, "%+.1f", decibels);
  return text;
}

// The factor to multiply samples by. Decibels are turned back into a ratio, the reverse of
// Decibels: -6 gives about 0.501. The peak matters only to the two kPeakAt levels; kKept and kGain
// ignore it.
double GainFor(const Reduce& reduce, double peak) {
  switch (reduce.level) {
    case Reduce::Level::kKept:
      break;
    case Reduce::Level::kGain:
      return std::pow(10.0, reduce.decibels / 20.0);
    case Reduce::Level::kPeakAt:
      return NormalisingGain(peak, std::pow(10.0, reduce.decibels / 20.0));
    case Reduce::Level::kPeakAtCeiling:
      return NormalisingGain(peak, CeilingOf(reduce.dither));
  }
  return 1.0;
}

// Reads through a descriptor of its own with the plan's view, so sizes left open in the header are
// treated as they were in the probe.
bool MeasureSource(const Source& source, const ConversionPlan& plan, SoundLevels* levels,
                   std::string* why) {
  const int fd = source.Duplicate();
  if (fd < 0) {
    *why = "cannot open: " + ErrorText(errno);
    return false;
  }
  const bool done = MeasureSound(fd, plan.view, plan.rate, levels, why);
  close(fd);
  return done;
}

// Returns the descriptor of a temporary WAV, which the caller must close, or -1 with *why set. The
// two peak levels decode the source twice: once to measure it, then to convert it with the gain
// found.
int TranscodeSource(const Source& source, const ConversionPlan& plan, const Reduce& reduce,
                    TranscodeReport* report, std::string* why) {
  // Final for kKept and kGain; for the peak levels the 1.0 only stands in until the peak is
  // measured.
  double gain = GainFor(reduce, 1.0);
  if (reduce.level == Reduce::Level::kPeakAt || reduce.level == Reduce::Level::kPeakAtCeiling) {
    SoundLevels measured;
    if (!MeasureSource(source, plan, &measured, why)) return -1;
    gain = GainFor(reduce, measured.levels.peak);
  }
  const int fd = source.Duplicate();
  if (fd < 0) {
    *why = "cannot open: " + ErrorText(errno);
    return -1;
  }
  std::string directory;
  const int wave = UnnamedTemporaryFile(&directory);
  if (wave < 0) {
    *why = "cannot make a temporary file in " + directory + ": " + ErrorText(errno);
    close(fd);
    return -1;
  }
  TranscodeRequest request;
  request.rate = plan.rate;
  request.dither = reduce.dither;
  request.gain = static_cast<float>(gain);
  request.mostFrames = kAIFFMaxSampleBytes;
  const bool done = TranscodeToWave(fd, plan.view, request, wave, report, why);
  close(fd);
  // On success the open descriptor passes to the caller; on failure it is closed here.
  if (done) return wave;
  close(wave);
  return -1;
}

// Tells what the transcoder reported, not what was planned, such as "48000 Hz stereo 16-bit →
// 44100 Hz mono 8-bit (mixed, resampled, dithered)".
std::string DescribeTranscode(const TranscodeReport& r, uint32_t rate, const Reduce& reduce) {
  const SoundFacts& f = r.source;
  std::string steps;
  auto step = [&](bool done, const char* word) {
    if (done) steps += (steps.empty() ? "" : ", ") + std::string(word);
  };
  step(r.mixed, "mixed");
  step(r.resampled, "resampled");
  // All levels but kGain are worded as normalising. That includes kKept, but its gain from GainFor
  // is 1.0, and the next step leaves out a gain of exactly 1.
  const std::string gain = GainText(r.gain, reduce.level != Reduce::Level::kGain);
  step(r.gain != 1.0f, gain.c_str());
  step(r.quantised, DitherWord(reduce.dither, rate));
  if (steps.empty()) steps = "copied sample for sample";
  return std::to_string(f.rate) + " Hz " + Channels(f.channels) + " " + SampleLabel(f) + " → " +
         std::to_string(rate) + " Hz mono 8-bit (" + steps + ")";
}

}  // namespace zaiff
