// SPDX-License-Identifier: MIT
// zorvane-aiff info: WAV and AIFF headers, field by field or as JSON, with
// every size that disagrees with the file, and the recognition of a
// recording that was never stopped; the sound in a file of any other kind
// the decoder reads; and what convert would do with each file.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "aiff/aiff_format.h"
#include "common/commands.h"
#include "common/level_maths.h"
#include "common/options.h"
#include "common/quoted_name.h"
#include "common/recording_lock.h"
#include "sources/conversion_preview.h"
#include "sources/header_reader.h"
#include "sources/source_input.h"

namespace zaiff {
namespace {

// Turns each operand into one Report and prints it as text lines or as one element of a JSON
// array. RunInfo parses the options, then ReadReport opens the source, takes its header, asks
// PreviewConversion for a plan and, with --levels, has the sound decoded; the plan must exist
// before the measuring, which is done by it. Printing starts only when the Report is complete.
// Both output forms tell a recognised header, sound known through the decoder, and neither apart,
// and the decoder's facts win over the header. A non-empty failure text settles the state and the
// exit status, but does not stop the remaining operands.
constexpr char kHelp[] =
    "\n"
    "Shows the header of each WAV or AIFF FILE: its chunks, format, channels,\n"
    "bits, rate, frames, data size and duration, and each size that disagrees\n"
    "with the file. A recording that was never stopped is recognised, with the\n"
    "whole seconds behind its placeholder header. Of any other sound file (FLAC,\n"
    "Ogg, MP3, CAF, M4A, WMA, WebM, a video's sound, ...) it shows what the\n"
    "decoders read: format, channels, bits, rate, frames and duration, and\n"
    "what a cut file lacks. A last line tells what convert would do with FILE.\n"
    "\"-\" reads standard input.\n"
    "\n"
    "Options:\n"
    "      --json    one JSON array on stdout, an object per FILE (see the\n"
    "                JSON section of the documentation for its fields)\n"
    "      --levels  decode each FILE as convert would and show its peak and\n"
    "                RMS in dBFS after the mix and the resampler, the samples\n"
    "                convert would clip, and what --normalize would gain\n"
    "  -q, --quiet   accepted for symmetry; info prints no warnings\n"
    "  -h, --help    show this help\n"
    "\n"
    "Examples:\n"
    "  zorvane-aiff info take.aiff\n"
    "  zorvane-aiff info *.wav\n"
    "  zorvane-aiff info --json take.aiff | jq '.[0].state'\n"
    "  zorvane-aiff info --levels quiet.flac\n"
    "\n"
    "Exit status: 0 when every FILE was read as a sound file; 1 when one could\n"
    "not be read or holds no sound (the others are still shown); 2 on a usage\n"
    "error.\n";

// --json has no short form: -j is convert's --jobs.
constexpr int kJsonOption = 256;
// Values from 256 up lie above the range of a short option's character, so neither can be mistaken
// for a letter such as 'q'. The two must differ, because the callback in RunInfo tells them apart
// by value alone.
constexpr int kLevelsOption = 257;

// --quiet carries the value 'q', so the long and the short spelling reach the callback as the same
// option. The entry of zeros ends the table, as getopt_long requires.
const struct option kLongOptions[] = {
    {"json", no_argument, nullptr, kJsonOption},
    {"levels", no_argument, nullptr, kLevelsOption},
    {"quiet", no_argument, nullptr, 'q'},
    {nullptr, 0, nullptr, 0},
};

const CommandSpec kSpec = {"info", kInfoUsage, kHelp, "q", kLongOptions};

// kInvalid covers a file that failed and also a header whose sizes disagree with the file. The
// latter alone leaves failure empty, so a file can be shown as invalid while the exit status stays
// 0.
enum class State { kFinished, kUnfinished, kInvalid };

// One file as read: its header, or why it has none.
struct Report {
  std::string path;
  bool read = false;  // false: failure says why
  // Can be set while read is true: when no decoder knows the file, or when measuring the levels
  // fails. Empty is what the rest of the code takes as success.
  std::string failure;
  // Its frames may be ReadReport's own count instead of the header's, when the data size is the
  // streaming value.
  HeaderInfo header;
  ConversionPreview preview;
  LockHolder recorder;      // of an unfinished recording: the recorder still writing it
  bool lengthKnown = true;  // false: a stream that goes on past what its header declares
  bool framesKnown = true;  // false: a header that gives no size, of a stream that goes on
  bool measured = false;    // with --levels: levels holds what the decoder read
  SoundLevels levels;
};

// The order of the tests matters. A failure comes first, so a good WAV whose levels could not be
// decoded counts as invalid under --levels. An unfinished recording is tested before the problems,
// so sizes that disagree because of its placeholder do not make it invalid.
State StateOf(const Report& r) {
  if (!r.read || !r.failure.empty()) return State::kInvalid;
  if (r.preview.decoded) return State::kFinished;
  if (r.header.unfinishedRecording) return State::kUnfinished;
  return r.header.problems.empty() ? State::kFinished : State::kInvalid;
}

// With --levels a stream is kept whole, as convert keeps it, to be decoded.
Report ReadReport(const std::string& path, bool levels) {
  Report r;
  r.path = path;
  Source source;
  const uint64_t keepLimit = kWaveHeaderBytes + kAIFFMaxSampleBytes;
  // Returning here leaves read false and the header and preview at their defaults, while
  // lengthKnown and framesKnown are still true. Code that uses those has to look at read first, as
  // PrintJsonObject does for file_bytes.
  if (!source.Open(path, levels ? SourceUse::kConvert : SourceUse::kHeader, keepLimit)) {
    r.failure = source.failure();
    return r;
  }
  r.read = true;
  r.header = source.header();
  r.preview = PreviewConversion(source);
  r.lengthKnown = source.lengthKnown();
  // Standard input has no path by which a lock could be looked up, so recorder keeps its default
  // there.
  if (r.header.unfinishedRecording && !IsStdio(path)) r.recorder = RecordingLockOn(path);
  // Only a file that neither the header reader nor the decoder recognises fails here. A WAV or
  // AIFF that convert refuses keeps an empty failure, so its header is still shown and the refusal
  // appears only in the convert line.
  if (r.header.kind == FileKind::kUnknown && !r.preview.decoded) r.failure = r.preview.plan.refusal;
  // A streaming writer's 0xFFFFFFFF counts no frames: those that came do.
  HeaderInfo& h = r.header;
  // blockAlign comes from the file and divides below, so 0 has to be kept out.
  if (h.kind == FileKind::kWave && h.hasData && h.dataSize == UINT32_MAX && h.blockAlign > 0) {
    // The length must be the real end of the stream for a count to mean anything, and must not lie
    // before the data, or the unsigned subtraction would wrap to a huge number.
    r.framesKnown = r.lengthKnown && h.fileLength >= h.dataOffset;
    // The division drops a block that is cut short: with a length of 1046, data at 44 and 4-byte
    // blocks, 1002 / 4 gives 250 frames and the last 2 bytes are not counted.
    const uint64_t counted = r.framesKnown ? (h.fileLength - h.dataOffset) / h.blockAlign : 0;
    // Clamped before the cast, which would otherwise turn a count of 4294967296 into 0.
    h.frames = static_cast<uint32_t>(std::min<uint64_t>(counted, UINT32_MAX));
  }
  // A refused plan is not an error here: measured stays false, the text form omits the levels and
  // JSON shows null for them.
  if (levels && r.failure.empty() && r.preview.plan.kind != PlanKind::kRefused) {
    std::string why;
    r.measured = MeasureSource(source, r.preview.plan, &r.levels, &why);
    // Setting failure this late makes the exit status report the trouble, yet the header is still
    // printed, because read is already true.
    if (!r.measured) r.failure = "cannot decode its levels: " + why;
    // What is copied as it is clips nothing, whatever the dither would do.
    if (r.preview.plan.kind != PlanKind::kTranscode) r.levels.clipped = 0;
  }
  return r;
}

// Zero has no logarithm, so it becomes a word instead of minus infinity.
std::string LevelText(double level) {
  return level > 0 ? DecibelText(Decibels(level)) + " dBFS" : "silence";
}

// The root of the mean square: a sum of 2.0 over 8 samples gives the root of 0.25, which is 0.5.
// With no samples the result is 0, which the callers show as silence or null, instead of a
// division by zero.
double RmsOf(const Levels& l) {
  return l.samples ? Sqrt(l.sumSquares / static_cast<double>(l.samples)) : 0.0;
}

// What --normalize would gain with the default dither.
double NormaliseGainDb(const Levels& l) {
  // Both callers test that the peak is above 0 before asking, since silence has no gain that would
  // bring it to the ceiling.
  return Decibels(GainFor(Reduce{Dither::kTpdf, Reduce::Level::kPeakAtCeiling, 0}, l.peak));
}

// ---------------------------------------------------------------------------
// Text

void Field(const char* name, const std::string& value) {
  // Writes the value as it is, so a path has to go through QuotedName before it gets here.
  std::printf("%s: %s\n", name, value.c_str());
}

std::string Bytes(uint64_t n) {
  return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

// Whatever is not WAV gets an AIFF name, so callers must sort out FileKind::kUnknown first.
const char* TypeName(const HeaderInfo& h) {
  if (h.kind == FileKind::kWave) return "WAV";
  return h.formType == "AIFC" ? "AIFF-C" : "AIFF";
}

void PrintUnfinished(const Report& r) {
  const HeaderInfo& h = r.header;
  const AIFFRecordedSeconds recorded = AIFFRecordedSecondsIn(h.fileLength);
  const uint64_t seconds = recorded.whole;
  // The recorder's format is 8-bit mono, so one byte is one frame and this number serves as the
  // frame count and the byte count below.
  const uint64_t behind = recorded.sampleBytes;
  std::printf(
      "unfinished recording: the header is the recorder's placeholder (100 frames, 16-bit, "
      "%" PRIu32 " Hz), not a description of the file\n",
      kRecordingRate);
  std::printf("as recorded: PCM, 1 channel, 8 bits per sample, %" PRIu32 " Hz, %" PRIu64
              " frames, %s at offset %" PRIu64 ", %.3f s\n",
              kRecordingRate, behind, Bytes(behind).c_str(),
              static_cast<uint64_t>(kAIFFHeaderBytes),
              static_cast<double>(behind) / kRecordingRate);
  std::printf("recorded: %" PRIu64 " whole second%s (%s) behind the placeholder", seconds,
              seconds == 1 ? "" : "s", Bytes(recorded.wholeBytes).c_str());
  if (recorded.partialBytes) {
    std::printf(", and %s of a partial second", Bytes(recorded.partialBytes).c_str());
  }
  std::printf("\n");
  // While the recorder holds the lock the file is still growing, so the function returns before it
  // would suggest a repair.
  if (r.recorder.locked) {
    std::printf("being recorded: %s; repair it only if the recording ends without finishing it\n",
                BeingRecorded(r.recorder).c_str());
    return;
  }
  std::printf("run \"zorvane-aiff repair %s\" to write its final header\n",
              QuotedName(r.path).c_str());
}

// The cast to double comes before the division and keeps the fraction: 11025 frames at 44100 Hz
// give 0.250 s, where integers would give 0. PrintHeader calls this only with a rate above 0.
std::string Duration(uint64_t frames, uint32_t rate) {
  char duration[64];
  std::snprintf(duration, sizeof duration, "%.3f s", static_cast<double>(frames) / rate);
  return duration;
}

// What the decoder reads in a file that is neither WAV nor AIFF.
void PrintDecoded(const std::string& path, uint64_t length, const SoundFacts& f) {
  Field("file", QuotedName(path));
  Field("type", f.container);
  Field("file length", Bytes(length));
  Field("format", f.encoding);
  Field("channels", std::to_string(f.channels));
  // Zero stands for a value the decoder does not tell, here and for frames below, so it is not
  // printed as a number.
  if (f.bits != 0) Field("bits per sample", std::to_string(f.bits));
  Field("sample rate", std::to_string(f.rate) + " Hz");
  Field("frames", f.frames != 0 ? std::to_string(f.frames) : "not told by the file");
  if (f.frames != 0) Field("duration", Duration(f.frames, f.rate));
}

// A file with no sound in it, as --json shows it: its name, length and why.
void PrintNoSound(const Report& r) {
  Field("file", QuotedName(r.path));
  Field("type", "not a sound file");
  if (r.lengthKnown) Field("file length", Bytes(r.header.fileLength));
  // RunInfo comes here only for an unknown header kind without decoded facts, the case in which
  // ReadReport took the failure from the plan's refusal.
  Field("problem", r.failure);
}

void PrintLevels(const Report& r) {
  const Levels& l = r.levels.levels;
  Field("peak", LevelText(l.peak) + " (after the mix and the resampler to " +
                    std::to_string(r.preview.plan.rate) + " Hz)");
  Field("RMS", LevelText(RmsOf(l)));
  Field("clipped by convert",
        std::to_string(r.levels.clipped) + (r.levels.clipped == 1 ? " sample" : " samples"));
  if (l.peak > 0) Field("--normalize would gain", DecibelText(NormaliseGainDb(l)) + " dB");
}

// For an unfinished recording the header lines are still the placeholder's values, and
// PrintUnfinished has to follow them to say so and give the real ones.
void PrintHeader(const Report& r) {
  const HeaderInfo& h = r.header;
  const bool wave = h.kind == FileKind::kWave;
  Field("file", QuotedName(r.path));
  Field("type", TypeName(h));
  Field("file length", r.lengthKnown
                           ? Bytes(h.fileLength)
                           : "unknown (a stream, not read past what its header describes)");
  Field(wave ? "RIFF size" : "FORM size", Bytes(h.containerSize));
  for (const ChunkInfo& c : h.chunks) {
    Field("chunk", "\"" + c.id + "\" at offset " + std::to_string(c.offset) + ", " + Bytes(c.size));
  }
  if (h.hasFormat) {
    if (wave)
      Field("format", WaveFormatName(h.formatTag) + " (tag " + std::to_string(h.formatTag) + ")");
    Field("channels", std::to_string(h.channels));
    Field("bits per sample", std::to_string(h.bitsPerSample));
    Field("sample rate", std::to_string(h.sampleRate) + " Hz");
    if (wave) {
      Field("byte rate", std::to_string(h.byteRate));
      Field("block align", std::to_string(h.blockAlign));
    }
    Field("frames", r.framesKnown ? std::to_string(h.frames)
                                  : "unknown (the header gives no size, and the stream goes on)");
  }
  if (h.hasData) {
    Field("data size", Bytes(h.dataSize) + " at offset " + std::to_string(h.dataOffset));
  }
  // A rate of 0 would spoil the division, and a frame count that is not known would give a made-up
  // duration.
  if (h.hasFormat && h.sampleRate > 0 && r.framesKnown) {
    Field("duration", Duration(h.frames, h.sampleRate));
  }
  if (h.unfinishedRecording) PrintUnfinished(r);
  for (const ProblemInfo& p : h.problems) Field("problem", p.text);
}

// ---------------------------------------------------------------------------
// JSON

// A JSON string; a byte that is not part of well-formed UTF-8 (a file name
// may hold any bytes) becomes U+FFFD.
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  // The loop has no step of its own, because each pass moves on by the length of the sequence it
  // decoded.
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    const size_t length = DecodeUtf8(s + i, text.size() - i, &cp);
    if (length == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp < 0x20 || cp == 0x7F) {
      // A backslash, the letter u, four digits and the closing zero take 7 bytes, so 8 are enough
      // for code points up to 7F.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(cp));
      out += escaped;
    } else {
      // Well-formed characters beyond ASCII are copied as their UTF-8 bytes, which JSON allows
      // without an escape.
      out.append(text, i, length);
    }
    i += length;
  }
  return out + "\"";
}

std::string JsonNumber(uint64_t v) {
  return std::to_string(v);
}

// FieldsOf tests the header's rate before calling: dividing by 0 would print inf or nan, which are
// not JSON numbers.
std::string JsonSeconds(uint64_t frames, uint32_t rate) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", static_cast<double>(frames) / rate);
  return text;
}

// The switch has no default, so a compiler that checks enum switches can point out a State added
// later. The return after it serves kInvalid.
const char* StateName(State state) {
  switch (state) {
    case State::kFinished:
      return "finished";
    case State::kUnfinished:
      return "unfinished recording";
    case State::kInvalid:
      break;
  }
  return "invalid";
}

// The fields of a file's object, in order; null where the file does not tell.
struct JsonFields {
  // Each member holds finished JSON text, with quotes where it is a string, so PrintJsonObject
  // inserts it without quoting it again.
  std::string type = "null", format = "null", rate = "null", channels = "null", bits = "null",
              frames = "null", dataBytes = "null", dataOffset = "null", duration = "null",
              recordedSeconds = "null", placeholder = "null", asRecorded = "null";
};

// The data size and offset stay null here, as SoundFacts is not asked for them.
JsonFields FieldsOf(const SoundFacts& s) {
  JsonFields f;
  f.type = JsonString(s.container);
  f.format = JsonString(s.encoding);
  f.rate = JsonNumber(s.rate);
  f.channels = JsonNumber(s.channels);
  if (s.bits != 0) f.bits = JsonNumber(s.bits);
  if (s.frames != 0) {
    f.frames = JsonNumber(s.frames);
    f.duration = JsonSeconds(s.frames, s.rate);
  }
  return f;
}

// The fields are what the header declares, also of an unfinished
// recording; what such a recording holds (the recorder's format, and every
// sample byte behind the placeholder) is in an object of its own.
JsonFields FieldsOf(const HeaderInfo& h) {
  JsonFields f;
  f.type = JsonString(TypeName(h));
  if (h.hasFormat) {
    // An AIFF file holds PCM; an AIFF-C file's compression is not read.
    if (h.kind == FileKind::kWave) f.format = JsonString(WaveFormatName(h.formatTag));
    if (h.kind == FileKind::kAiff && h.formType == "AIFF") f.format = JsonString("PCM");
    if (h.sampleRate > 0) f.rate = JsonNumber(h.sampleRate);
    f.channels = JsonNumber(h.channels);
    f.bits = JsonNumber(h.bitsPerSample);
    f.frames = JsonNumber(h.frames);
    if (h.sampleRate > 0) f.duration = JsonSeconds(h.frames, h.sampleRate);
  }
  if (h.hasData) {
    f.dataBytes = JsonNumber(h.dataSize);
    f.dataOffset = JsonNumber(h.dataOffset);
  }
  // This has to come after the fields above, because the placeholder object is put together from
  // their finished text, nulls included.
  if (h.unfinishedRecording) {
    const AIFFRecordedSeconds recorded = AIFFRecordedSecondsIn(h.fileLength);
    const std::string behind = JsonNumber(recorded.sampleBytes);
    f.recordedSeconds = JsonNumber(recorded.whole);
    f.asRecorded = "{\"format\": \"PCM\", \"rate\": " + JsonNumber(kRecordingRate) +
                   ", \"channels\": 1, \"bits\": 8, \"frames\": " + behind +
                   ", \"data_bytes\": " + behind +
                   ", \"data_offset\": " + JsonNumber(kAIFFHeaderBytes) +
                   ", \"duration\": " + JsonSeconds(recorded.sampleBytes, kRecordingRate) + "}";
    // Earlier readers found the header's own values here.
    f.placeholder = "{\"rate\": " + f.rate + ", \"channels\": " + f.channels +
                    ", \"bits\": " + f.bits + ", \"frames\": " + f.frames +
                    ", \"data_bytes\": " + f.dataBytes + ", \"duration\": " + f.duration + "}";
  }
  return f;
}

// JSON has no minus infinity, so silence becomes null.
std::string JsonDecibels(double level) {
  if (!(level > 0)) return "null";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", Decibels(level));
  return text;
}

// The "levels" object of --levels, or null where there are none.
std::string JsonLevels(const Report& r) {
  if (!r.measured) return "null";
  const Levels& l = r.levels.levels;
  // Starts as the text null and is overwritten only when there is a peak to raise.
  char gain[32] = "null";
  if (l.peak > 0) std::snprintf(gain, sizeof gain, "%.2f", NormaliseGainDb(l));
  return "{\"peak_dbfs\": " + JsonDecibels(l.peak) + ", \"rms_dbfs\": " + JsonDecibels(RmsOf(l)) +
         ", \"clipped\": " + JsonNumber(r.levels.clipped) + ", \"normalize_gain_db\": " + gain +
         "}";
}

// The fields are settled in steps, and later ones override earlier ones: first the header's, then
// null for a frame count that is not known, then the decoder's facts in place of the whole set.
// Moving the null step before the header's would lose it.
void PrintJsonObject(const Report& r, bool levels, bool last) {
  const bool known = r.read && r.header.kind != FileKind::kUnknown;
  const ConversionPlan& plan = r.preview.plan;
  JsonFields f;
  if (known) f = FieldsOf(r.header);
  if (!r.framesKnown) f.frames = f.duration = "null";
  if (r.preview.decoded) f = FieldsOf(plan.facts);
  std::string problems;
  if (!r.failure.empty()) problems = JsonString(r.failure);
  if (!r.preview.incomplete.empty()) problems = JsonString(r.preview.incomplete);
  if (known) {
    for (const ProblemInfo& p : r.header.problems) {
      // The comma goes in only when an entry already stands before it, which may be the failure or
      // incomplete text set above.
      problems += (problems.empty() ? "" : ", ") + JsonString(p.text);
    }
  }
  // The arguments must stay in the order of the placeholders. The temporary strings behind the
  // c_str() pointers live until the end of this whole call, so the pointers are valid while printf
  // reads them.
  std::printf(
      "  {\"path\": %s, \"type\": %s, \"format\": %s, \"rate\": %s, \"channels\": %s, "
      "\"bits\": %s, \"frames\": %s, \"data_bytes\": %s, \"data_offset\": %s, "
      "\"duration\": %s, \"file_bytes\": %s, \"state\": %s, \"recorded_seconds\": %s, "
      "\"problems\": [%s], \"convert\": %s, \"convert_rate\": %s, \"convert_text\": %s, "
      "\"placeholder\": %s, \"as_recorded\": %s, \"being_recorded\": %s, "
      "\"recorder_pid\": %s%s}%s\n",
      JsonString(r.path).c_str(), f.type.c_str(), f.format.c_str(), f.rate.c_str(),
      f.channels.c_str(), f.bits.c_str(), f.frames.c_str(), f.dataBytes.c_str(),
      f.dataOffset.c_str(), f.duration.c_str(),
      r.read && r.lengthKnown ? JsonNumber(r.header.fileLength).c_str() : "null",
      JsonString(StateName(StateOf(r))).c_str(), f.recordedSeconds.c_str(), problems.c_str(),
      r.read ? JsonString(PlanWord(plan.kind)).c_str() : "null",
      r.read && plan.kind != PlanKind::kRefused ? JsonNumber(plan.rate).c_str() : "null",
      r.read ? JsonString(r.preview.text).c_str() : "null", f.placeholder.c_str(),
      f.asRecorded.c_str(), r.recorder.locked ? "true" : "false",
      r.recorder.pid > 0 ? JsonNumber(static_cast<uint64_t>(r.recorder.pid)).c_str() : "null",
      levels ? (", \"levels\": " + JsonLevels(r)).c_str() : "", last ? "" : ",");
}

}  // namespace

int RunInfo(int argc, char** argv) {
  bool json = false, levels = false;
  const ParsedCommand parsed = ParseCommand(kSpec, argc, argv, [&](int option, const char*) {
    if (option == kJsonOption) json = true;
    if (option == kLevelsOption) levels = true;
    if (option == 'q') SetQuiet(true);
    return 0;
  });
  // A status of 0 or more means that parsing has already settled the outcome; only a negative one
  // lets the command go on.
  if (parsed.status >= 0) return parsed.status;
  const Args& files = parsed.operands;
  if (files.empty()) return CommandUsageError(kSpec, "give at least one FILE");

  int status = kExitOk;
  bool shownOne = false;
  // The brackets stand outside the loop, and the loop has no early exit, so the array is closed
  // even when files fail.
  if (json) std::printf("[\n");
  for (size_t i = 0; i < files.size(); ++i) {
    const Report r = ReadReport(files[i], levels);
    // A later file that reads well does not set the status back, so one failure among many still
    // shows in the exit status.
    if (!r.failure.empty()) status = Fail(ShownName(r.path, false), r.failure);
    if (json) {
      // A file that could not be opened gets an object too, so the array has one element for each
      // operand, in their order.
      PrintJsonObject(r, levels, i + 1 == files.size());
    } else if (r.read) {
      // Depends on what was printed and not on the index, so a first operand that cannot be opened
      // leaves no blank line at the top.
      if (shownOne) std::printf("\n");
      // Tested before the unknown kind, because a file the decoder reads can have a header kind of
      // kUnknown as well.
      if (r.preview.decoded) {
        PrintDecoded(r.path, r.header.fileLength, r.preview.plan.facts);
        if (!r.preview.incomplete.empty()) Field("problem", r.preview.incomplete);
      } else if (r.header.kind == FileKind::kUnknown) {
        PrintNoSound(r);
      } else {
        PrintHeader(r);
      }
      Field("convert", r.preview.text);
      if (r.measured) PrintLevels(r);
      shownOne = true;
    }
  }
  if (json) std::printf("]\n");
  return status;
}

}  // namespace zaiff
