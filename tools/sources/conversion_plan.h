// SPDX-License-Identifier: MIT
// What convert does with a source: hand it to the library as it is (the
// canonical WAV at a rate the library declares), decode it and make the
// library's input from it, or refuse it. info tells the same plan.
#ifndef ZAIFF_TOOLS_CONVERSION_PLAN_H
#define ZAIFF_TOOLS_CONVERSION_PLAN_H

#include <cstdint>
#include <string>

#include "source_input.h"
#include "transcode/transcode.h"

namespace zaiff {

// The rates an AIFF result may have (aiff/aiff_format.h), as the usage
// error names them: "11025, 22050 or 44100".
std::string RatesText();
bool IsTargetRate(uint32_t rate);
// The smallest of the three at or above the source's rate, else 44100.
uint32_t RuleRate(uint32_t sourceRate);

// How convert takes a source's level and reduces it to 8 bits: --dither,
// --gain, --normalize.
struct Reduce {
  enum class Level { kKept, kGain, kPeakAt, kPeakAtCeiling };
  Dither dither = Dither::kTpdf;
  Level level = Level::kKept;
  double decibels = 0;  // kGain: the gain; kPeakAt: the peak's level in dBFS (0 or less)
};

// A peak below this (dBFS) uses fewer than a sixteenth of the 8-bit range,
// where the dither's noise is close to the sound: convert tells what
// --normalize would gain.
constexpr double kQuietPeakDb = -24.0;

// In dBFS, for full scale 1.0; -inf for silence.
double Decibels(double level);
// "-39.9", "+6.0": one decimal, the sign always shown.
std::string DecibelText(double decibels);
// The gain (as a factor) that reduce gives a sound of this peak.
double GainFor(const Reduce& reduce, double peak);

enum class PlanKind { kAsItIs, kSampleExact, kTranscode, kRefused };

struct ConversionPlan {
  PlanKind kind = PlanKind::kRefused;
  std::string refusal;  // kRefused: why, as one phrase
  // kRefused: the tool could not do its part (its decoders would not load);
  // nothing is said of the source.
  bool failed = false;
  uint32_t rate = 0;  // the result's
  SoundFacts facts;   // kSampleExact, kTranscode: the source's
  // kSampleExact, kTranscode: the frames the source declares, by its header
  // where the tool reads one and by the decoder otherwise; 0 when untold.
  uint64_t declaredFrames = 0;
  DecodeView view;
  // kRefused: a WAV file of 8-bit PCM, or of no format it tells, that the
  // decoder cannot read: the library's own reading of it (--force) may be
  // what the user wants. Of anything else it would make noise.
  bool forceMayHelp = false;
};

// requestedRate: -r, or 0 for the rule. The source's samples are decoded
// only when it is not the library's own input, or when changesLevel (a gain
// is to be applied).
ConversionPlan PlanConversion(const Source& source, uint32_t requestedRate,
                              bool changesLevel = false);

// For info: "converted as it is (byte-exact)", "transcoded: 48000 → 44100 Hz,
// 2 → 1 channels, 16 → 8 bits, dithered", "refused: why".
std::string DescribePlan(const ConversionPlan& plan, Dither dither);
// The JSON key's word: "byte-exact", "sample-exact", "transcoded", "refused".
const char* PlanWord(PlanKind kind);

// What a conversion did not decode of its source, "" when nothing is
// missing: "ends early: 0.500 of the 1.000 s it declares decoded", "decoding
// stopped after 0.500 s (lost sync)".
std::string IncompleteText(const ConversionPlan& plan, const TranscodeReport& report);
// The same for info, which decodes the whole of a named source for it; ""
// also where it cannot be told (a stream read only for its header).
std::string MeasureIncomplete(const Source& source, const ConversionPlan& plan);

// The gain a transcode applies: none, the one --gain gives, or for
// --normalize the one that brings the peak after the resampler to its
// ceiling, which decodes the source once first (a stream was kept whole in
// a file, so it can be read again). False with *why set.
bool TranscodeGain(const Source& source, const ConversionPlan& plan, const Reduce& reduce,
                   double* gain, std::string* why);

// Measures the planned source as a conversion would see it; false with *why set.
bool MeasureSource(const Source& source, const ConversionPlan& plan, SoundLevels* levels,
                   std::string* why);

// "48000 Hz stereo 16-bit → 44100 Hz mono 8-bit (mixed, resampled, dithered)"
std::string DescribeTranscode(const TranscodeReport& report, uint32_t rate, const Reduce& reduce);

// "16-bit", "32-bit float", "Vorbis": how a sample of the source is coded.
std::string SampleLabel(const SoundFacts& facts);

}  // namespace zaiff

#endif  // ZAIFF_TOOLS_CONVERSION_PLAN_H
