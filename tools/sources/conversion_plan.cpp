// SPDX-License-Identifier: MIT
#include "conversion_plan.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <iterator>

#include "aiff/aiff_format.h"
#include "common/cli_common.h"
#include "common/level_maths.h"
#include "conversion_check.h"
#include "file_signature.h"

namespace zaiff {
namespace {

// The extension of a named source whose first bytes are of no kind known
// here, in lower case, for a format known by its name alone; "" otherwise.
std::string NameHint(const Source& source) {
  const std::string& name = source.name();
  const size_t dot = name.find_last_of("./");
  if (dot == std::string::npos || name[dot] != '.') return "";
  const StartBytes& start = source.start();
  if (WhatItSeemsToBe(start.data(), start.size()).rfind("data of no kind", 0) != 0) return "";
  std::string extension = name.substr(dot + 1);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

// A WAV written to a stream that could not go back to fill in its sizes
// may leave 0 in them: the samples then run to the file's end. A container
// size of 0 hides the chunks from the header reader, which is given them
// again as if the size were open.
DecodeView ViewOf(const Source& source) {
  DecodeView view;
  view.extension = NameHint(source);
  HeaderInfo h = source.header();
  if (h.kind != FileKind::kWave) return view;
  if (h.containerSize == 0) {
    StartBytes start = source.start();
    std::fill(start.begin() + 4, start.begin() + 8, 0xFF);
    h = ReadHeader(start.data(), start.size(), source.length());
    view.openSizesAt[0] = 4;
  }
  const bool containerOpen =
      h.containerSize == UINT32_MAX || uint64_t{h.containerSize} + 8 <= h.dataOffset;
  if (h.hasData && h.dataSize == 0 && h.fileLength > h.dataOffset && containerOpen) {
    view.openSizesAt[1] = h.dataOffset - 4;
  } else {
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

// A source seen by the decoders: what it seems to be when they read no
// sound in it, with what they said where one knew its kind (recognised:
// the kind's name).
ConversionPlan Undecodable(const Source& source, const std::string& recognised,
                           const std::string& decoderSays) {
  const HeaderInfo& h = source.header();
  if (h.kind == FileKind::kWave) {
    ConversionPlan plan =
        Refused("a WAV file whose samples cannot be decoded (" + decoderSays + ")");
    plan.forceMayHelp = !h.hasFormat || (h.formatTag == 1 && h.bitsPerSample == 8);
    return plan;
  }
  if (h.kind == FileKind::kAiff) {
    return Refused("an AIFF file whose samples cannot be decoded (" + decoderSays + ")");
  }
  if (recognised == "sound") return Refused("its sound cannot be decoded (" + decoderSays + ")");
  if (!recognised.empty()) {
    return Refused("recognised as " + recognised + ", but its sound cannot be decoded (" +
                   decoderSays + ")");
  }
  const StartBytes& start = source.start();
  const std::string seems = WhatItSeemsToBe(start.data(), start.size());
  // A format with no header is known by a file's name alone.
  const bool unnamed = source.name().empty() && seems.rfind("data of no kind", 0) == 0;
  return Refused("not a sound file: it seems to be " + seems +
                 (unnamed ? "; a format known only by a file's name (raw GSM 6.10, .gsm) cannot "
                            "be told on standard input"
                          : ""));
}

// The frames the source declares: its WAV or AIFF header's where the sizes
// in it are the file's own, else what the decoder read of it. A stream's
// writer could not go back to fill in its sizes, and guessed them.
uint64_t DeclaredFrames(const Source& source, const DecodeView& view, const SoundFacts& facts) {
  const HeaderInfo& h = source.header();
  if (source.name().empty()) return facts.frames;
  const bool wave = h.kind == FileKind::kWave && h.dataSize != 0 && h.dataSize != UINT32_MAX &&
                    view.openSizesAt[1] == 0;
  const bool aiff = h.kind == FileKind::kAiff && h.formType == "AIFF";
  if (h.hasFormat && h.hasData && (wave || aiff) && h.frames > facts.frames) return h.frames;
  return facts.frames;
}

// Encodings whose declared length is exact; the others' may differ from
// what decodes by the encoder's padding or a packet's length (ALAC in CAF),
// so less than this is not missing.
bool ExactLength(const SoundFacts& f) {
  return f.encoding == "PCM" || f.encoding == "IEEE float" || f.encoding == "mu-law" ||
         f.encoding == "A-law" || f.encoding == "FLAC";
}
constexpr uint32_t kLossyLengthSlackPerSecond = 20;  // 1/20 s

// How many frames the source's become at another rate.
uint64_t FramesAt(uint64_t frames, uint32_t from, uint32_t to) {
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
    const ssize_t n =
        pwrite(fd, start.data() + done, start.size() - done, static_cast<off_t>(done));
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

std::string RatesText() {
  std::string text;
  const size_t count = std::size(kAIFFDeclarableRates);
  for (size_t i = 0; i < count; ++i) {
    text += (i == 0           ? ""
             : i + 1 == count ? " or "
                              : ", ") +
            std::to_string(kAIFFDeclarableRates[i]);
  }
  return text;
}

bool IsTargetRate(uint32_t rate) {
  return AIFFDeclares(rate);
}

uint32_t RuleRate(uint32_t sourceRate) {
  for (uint32_t r : kAIFFDeclarableRates) {
    if (sourceRate <= r) return r;
  }
  return kAIFFDeclarableRates[std::size(kAIFFDeclarableRates) - 1];
}

ConversionPlan PlanConversion(const Source& source, uint32_t requestedRate, bool changesLevel) {
  const HeaderInfo& h = source.header();
  if (h.unfinishedRecording) {
    return Refused("an unfinished recording; \"zorvane-aiff repair\" writes its final header");
  }
  const bool canonical = h.kind == FileKind::kWave && source.length() >= kWaveHeaderBytes &&
                         ConversionFaults(h, source.overLimit()).empty();
  if (canonical && !changesLevel && (requestedRate == 0 || requestedRate == h.sampleRate)) {
    ConversionPlan plan;
    plan.kind = PlanKind::kAsItIs;
    plan.rate = h.sampleRate;
    return plan;
  }
  if (source.overLimit()) {
    return Refused("a stream longer than a temporary copy of it may be");
  }
  if (h.kind == FileKind::kUnknown && HoldsNoSound(source.start().data(), source.start().size())) {
    return Undecodable(source, "", "");
  }
  std::string why;
  if (!LoadDecoders(&why)) {
    ConversionPlan plan = Refused(why);
    plan.failed = true;
    return plan;
  }
  const int fd = OpenForProbe(source, &why);
  if (fd < 0) return Refused(why);
  ConversionPlan plan;
  plan.view = ViewOf(source);
  const Probe probe = ProbeSound(fd, plan.view, &plan.facts, &why);
  close(fd);
  if (probe == Probe::kNoDecoder) {
    plan = Refused(why);
    plan.failed = true;
    return plan;
  }
  if (probe == Probe::kNoSound) return Undecodable(source, plan.facts.container, why);
  // Only the stream's first bytes were there to be read: a count of frames
  // in them would be a guess about the rest.
  if (source.libraryPath().empty() && source.length() > source.start().size()) {
    plan.facts.frames = 0;
  }
  plan.declaredFrames = DeclaredFrames(source, plan.view, plan.facts);
  plan.rate = requestedRate != 0 ? requestedRate : RuleRate(plan.facts.rate);
  if (FramesAt(plan.facts.frames, plan.facts.rate, plan.rate) > kAIFFMaxSampleBytes) {
    return Refused("longer than an AIFF file can hold at " + std::to_string(plan.rate) + " Hz");
  }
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

std::string DescribePlan(const ConversionPlan& plan, Dither dither) {
  const SoundFacts& f = plan.facts;
  switch (plan.kind) {
    case PlanKind::kAsItIs:
      return "converted as it is (byte-exact)";
    case PlanKind::kSampleExact:
      return "transcoded: 8-bit samples copied as they are (sample-exact)";
    case PlanKind::kRefused:
      return (plan.failed ? "cannot be done: " : "refused: ") + plan.refusal;
    case PlanKind::kTranscode:
      break;
  }
  std::string text = "transcoded: ";
  if (f.rate != plan.rate) {
    text += std::to_string(f.rate) + " → " + std::to_string(plan.rate) + " Hz, ";
  }
  if (f.channels != 1) text += std::to_string(f.channels) + " → 1 channels, ";
  const std::string from = f.encoding == "PCM" ? std::to_string(f.bits) : SampleLabel(f);
  text += from + " → 8 bits, ";
  return text + DitherWord(dither, plan.rate);
}

double Decibels(double level) {
  return 20.0 * Log10(level);
}

std::string DecibelText(double decibels) {
  char text[32];
  std::snprintf(text, sizeof text, "%+.1f", decibels);
  return text;
}

double GainFor(const Reduce& reduce, double peak) {
  switch (reduce.level) {
    case Reduce::Level::kKept:
      break;
    case Reduce::Level::kGain:
      return Pow(10.0, reduce.decibels / 20.0);
    case Reduce::Level::kPeakAt:
      return NormalisingGain(peak, Pow(10.0, reduce.decibels / 20.0));
    case Reduce::Level::kPeakAtCeiling:
      return NormalisingGain(peak, CeilingOf(reduce.dither));
  }
  return 1.0;
}

bool MeasureSource(const Source& source, const ConversionPlan& plan, SoundLevels* levels,
                   std::string* why) {
  const int fd = source.Duplicate();
  if (fd < 0) {
    *why = "cannot open: " + ErrorText(errno);
    return false;
  }
  const bool done = MeasureLevels(fd, plan.view, plan.rate, levels, why);
  close(fd);
  return done;
}

bool TranscodeGain(const Source& source, const ConversionPlan& plan, const Reduce& reduce,
                   double* gain, std::string* why) {
  *gain = GainFor(reduce, 1.0);
  if (reduce.level != Reduce::Level::kPeakAt && reduce.level != Reduce::Level::kPeakAtCeiling) {
    return true;
  }
  SoundLevels measured;
  if (!MeasureSource(source, plan, &measured, why)) return false;
  *gain = GainFor(reduce, measured.levels.peak);
  return true;
}

std::string IncompleteText(const ConversionPlan& plan, const TranscodeReport& report) {
  const SoundFacts& f = report.source;
  const uint64_t declared = plan.declaredFrames;
  const uint64_t slack = ExactLength(f) ? 0 : f.rate / kLossyLengthSlackPerSecond;
  std::string text;
  auto seconds = [&](uint64_t frames) {
    char s[32];
    std::snprintf(s, sizeof s, "%.3f s", static_cast<double>(frames) / f.rate);
    return std::string(s);
  };
  if (declared > report.decoded + slack) {
    text = "ends early: " + seconds(report.decoded) + " of the " + seconds(declared) +
           " it declares decoded (" + std::to_string(report.decoded) + " of " +
           std::to_string(declared) + " frames)";
  }
  if (!report.stopped.empty()) {
    text += (text.empty() ? "" : "; ") + std::string("decoding stopped after ") +
            seconds(report.decoded) + " (" + report.stopped + ")";
  }
  return text;
}

std::string MeasureIncomplete(const Source& source, const ConversionPlan& plan) {
  if (plan.kind != PlanKind::kTranscode && plan.kind != PlanKind::kSampleExact) return "";
  const int fd = source.Duplicate();
  if (fd < 0) return "";
  TranscodeReport report;
  std::string why;
  const bool measured = MeasureSound(fd, plan.view, &report, &why);
  close(fd);
  return measured ? IncompleteText(plan, report) : "cannot be decoded to its end: " + why;
}

std::string DescribeTranscode(const TranscodeReport& r, uint32_t rate, const Reduce& reduce) {
  const SoundFacts& f = r.source;
  std::string steps;
  auto step = [&](bool done, const char* word) {
    if (done) steps += (steps.empty() ? "" : ", ") + std::string(word);
  };
  step(r.mixed, "mixed");
  step(r.resampled, "resampled");
  const std::string gain = GainText(r.gain, reduce.level != Reduce::Level::kGain);
  step(r.gain != 1.0f, gain.c_str());
  step(r.quantised, DitherWord(reduce.dither, rate));
  if (steps.empty()) steps = "copied sample for sample";
  return std::to_string(f.rate) + " Hz " + Channels(f.channels) + " " + SampleLabel(f) + " → " +
         std::to_string(rate) + " Hz mono 8-bit (" + steps + ")";
}

}  // namespace zaiff
