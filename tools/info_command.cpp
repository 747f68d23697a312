// SPDX-License-Identifier: MIT
// zorvane-aiff info: WAV and AIFF headers, field by field or as JSON, with
// every size that disagrees with the file, and the recognition of a
// recording that was never stopped.
#include <cinttypes>
#include <cstdio>

#include "aiff/aiff_format.h"
#include "commands.h"
#include "header_reader.h"
#include "options.h"
#include "source_input.h"

namespace zaiff {
namespace {

// Reads only the header of each operand and shows it as text or as one element of a JSON array.
// RunInfo parses the options, ReadReport makes a Report for each operand, and the printers work
// from that. A source that opens but is neither WAV nor AIFF is turned into a failure, so it
// shares the path of one that cannot be opened: an error message, exit status, and an object in
// JSON but nothing in text. An unfinished recording is shown differently by the two forms: text
// prints the placeholder's values and then explains them, while JSON replaces them with what the
// file holds.
constexpr char kUsage[] = "usage: zorvane-aiff info [--json] FILE...\n";

constexpr char kHelp[] =
    "\n"
    "Shows the header of each WAV or AIFF FILE: its chunks, format, channels,\n"
    "bits, rate, frames, data size and duration, and each size that disagrees\n"
    "with the file. A recording that was never stopped is recognised, with the\n"
    "whole seconds behind its placeholder header. \"-\" reads standard input.\n"
    "\n"
    "Options:\n"
    "  -j, --json    one JSON array on stdout, an object per FILE (see the\n"
    "                JSON section of the documentation for its fields)\n"
    "  -q, --quiet   accepted for symmetry; info prints no warnings\n"
    "  -h, --help    show this help\n"
    "\n"
    "Examples:\n"
    "  zorvane-aiff info take.aiff\n"
    "  zorvane-aiff info *.wav\n"
    "  zorvane-aiff info --json take.aiff | jq '.[0].state'\n"
    "\n"
    "Exit status: 0 when every FILE was read as WAV or AIFF; 1 when one could\n"
    "not be read or is neither (the others are still shown); 2 on a usage\n"
    "error.\n";

// The values are the short letters, so both spellings of an option reach the callback in RunInfo
// as one. The entry of zeros ends the table, as getopt_long requires.
const struct option kLongOptions[] = {
    {"json", no_argument, nullptr, 'j'},
    {"quiet", no_argument, nullptr, 'q'},
    {nullptr, 0, nullptr, 0},
};

// The letters in "jq" must match the values in the long table, or a short form would go
// unrecognised.
const CommandSpec kSpec = {"info", kUsage, kHelp, "jq", kLongOptions};

enum class State { kFinished, kUnfinished, kInvalid };

// One file as read: its header, or why it has none.
struct Report {
  std::string path;
  bool read = false;  // false: failure says why
  // Also set when the file was read but its kind is unknown, so an empty text and not read is the
  // sign of success.
  std::string failure;
  HeaderInfo header;
};

// An unfinished recording is tested before the problems, so sizes that disagree because of its
// placeholder do not turn it into an invalid file. Header problems alone give kInvalid but leave
// failure empty and the exit status at 0.
State StateOf(const Report& r) {
  if (!r.read || r.header.kind == FileKind::kUnknown) return State::kInvalid;
  if (r.header.unfinishedRecording) return State::kUnfinished;
  return r.header.problems.empty() ? State::kFinished : State::kInvalid;
}

Report ReadReport(const std::string& path) {
  Report r;
  r.path = path;
  Source source;
  if (!source.Open(path, SourceUse::kHeader, 0)) {
    r.failure = source.failure();
    // The header stays at its default here, with read false, so callers must not take its values
    // for the file's.
    return r;
  }
  r.read = true;
  r.header = source.header();
  if (r.header.kind == FileKind::kUnknown) {
    // The first problem serves as the reason; the test for an empty list keeps index 0 from
    // reaching past its end.
    r.failure = "not a WAV or AIFF file: " +
                (r.header.problems.empty() ? std::string("unreadable") : r.header.problems[0].text);
  }
  return r;
}

// ---------------------------------------------------------------------------
// Text

void Field(const char* name, const std::string& value) {
  std::printf("%s: %s\n", name, value.c_str());
}

std::string Bytes(uint64_t n) {
  return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

// Whatever is not WAV gets an AIFF name, so an unknown kind has to be sorted out before the call,
// as both callers' paths do.
const char* TypeName(const HeaderInfo& h) {
  if (h.kind == FileKind::kWave) return "WAV";
  return h.formType == "AIFC" ? "AIFF-C" : "AIFF";
}

void PrintUnfinished(const std::string& path, const HeaderInfo& h) {
  const AIFFRecordedSeconds recorded = AIFFRecordedSecondsIn(h.fileLength);
  const uint64_t seconds = recorded.whole;
  std::printf(
      "unfinished recording: the header is the recorder's placeholder (100 frames, 16-bit, "
      "%" PRIu32 " Hz), not a description of the file\n",
      kRecordingRate);
  std::printf("recorded: %" PRIu64 " whole second%s (%s) behind the placeholder", seconds,
              seconds == 1 ? "" : "s", Bytes(recorded.wholeBytes).c_str());
  // Left out when the recording ends exactly on a whole second.
  if (recorded.partialBytes) {
    std::printf(", and %s of a partial second", Bytes(recorded.partialBytes).c_str());
  }
  // The leading newline ends the "recorded" line, which the calls above leave open for the partial
  // second.
  std::printf("\nrun \"zorvane-aiff repair %s\" to write its final header\n", path.c_str());
}

void PrintHeader(const std::string& path, const HeaderInfo& h) {
  const bool wave = h.kind == FileKind::kWave;
  Field("file", path);
  Field("type", TypeName(h));
  Field("file length", Bytes(h.fileLength));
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
    Field("frames", std::to_string(h.frames));
  }
  if (h.hasData) {
    Field("data size", Bytes(h.dataSize) + " at offset " + std::to_string(h.dataOffset));
  }
  // The rate comes from the file and may be 0, which cannot divide. The cast to double keeps the
  // fraction: 11025 frames at 44100 Hz give 0.250 s.
  if (h.hasFormat && h.sampleRate > 0) {
    char duration[64];
    std::snprintf(duration, sizeof duration, "%.3f s",
                  static_cast<double>(h.frames) / h.sampleRate);
    Field("duration", duration);
  }
  // Follows the header lines, because it tells the reader that those are a placeholder's values.
  if (h.unfinishedRecording) PrintUnfinished(path, h);
  for (const ProblemInfo& p : h.problems) Field("problem", p.text);
}

// ---------------------------------------------------------------------------
// JSON

// A JSON string; a byte that is not part of well-formed UTF-8 (a file name
// may hold any bytes) becomes U+FFFD.
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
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
      // The longest escape is six characters and a closing zero, 7 bytes in all.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(cp));
      out += escaped;
    } else {
      // Copies the whole sequence, so characters beyond ASCII stay as UTF-8, which JSON allows.
      out.append(text, i, length);
    }
    i += length;
  }
  return out + "\"";
}

std::string JsonNumber(uint64_t v) {
  return std::to_string(v);
}

// Callers pass a rate above 0, since inf or nan would not be a JSON number.
std::string JsonSeconds(uint64_t frames, uint32_t rate) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", static_cast<double>(frames) / rate);
  return text;
}

// With no default in the switch, a compiler that checks enum switches can point out a State added
// later.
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
  // The members hold finished JSON text, quotes included where needed, so they are printed without
  // further quoting.
  std::string type = "null", format = "null", rate = "null", channels = "null", bits = "null",
              frames = "null", dataBytes = "null", dataOffset = "null", duration = "null",
              recordedSeconds = "null";
};

// An unfinished recording is described by what it holds, not by its
// placeholder: the recorder's format, and every sample byte behind the header.
JsonFields FieldsOf(const HeaderInfo& h) {
  JsonFields f;
  f.type = JsonString(TypeName(h));
  if (h.unfinishedRecording) {
    const AIFFRecordedSeconds recorded = AIFFRecordedSecondsIn(h.fileLength);
    const uint64_t behind = recorded.sampleBytes;
    f.format = JsonString("PCM");
    f.rate = JsonNumber(kRecordingRate);
    f.channels = JsonNumber(1);
    f.bits = JsonNumber(8);
    // At 8 bits and one channel a frame is one byte, so the same number is right for both: 5000
    // bytes behind the header are 5000 frames.
    f.frames = f.dataBytes = JsonNumber(behind);
    f.dataOffset = JsonNumber(kAIFFHeaderBytes);
    f.duration = JsonSeconds(behind, kRecordingRate);
    f.recordedSeconds = JsonNumber(recorded.whole);
    // Returns before the header's own fields are read, which would overwrite these with the
    // placeholder's values.
    return f;
  }
  if (h.hasFormat) {
    // An AIFF file holds PCM; an AIFF-C file's compression is not read.
    if (h.kind == FileKind::kWave) f.format = JsonString(WaveFormatName(h.formatTag));
    if (h.kind == FileKind::kAiff && h.formType == "AIFF") f.format = JsonString("PCM");
    // A rate of 0 leaves both the rate and the duration null.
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
  return f;
}

void PrintJsonObject(const Report& r, bool last) {
  const bool known = r.read && r.header.kind != FileKind::kUnknown;
  // A file without a known header gets the defaults, so its object has the same keys with null in
  // them.
  const JsonFields f = known ? FieldsOf(r.header) : JsonFields{};
  std::string problems;
  if (!r.failure.empty()) problems = JsonString(r.failure);
  if (known) {
    for (const ProblemInfo& p : r.header.problems) {
      // The comma is written only when an entry already stands before it.
      problems += (problems.empty() ? "" : ", ") + JsonString(p.text);
    }
  }
  // The arguments must keep the order of the placeholders. The temporary strings behind the
  // c_str() pointers last until this call ends.
  std::printf(
      "  {\"path\": %s, \"type\": %s, \"format\": %s, \"rate\": %s, \"channels\": %s, "
      "\"bits\": %s, \"frames\": %s, \"data_bytes\": %s, \"data_offset\": %s, "
      "\"duration\": %s, \"file_bytes\": %s, \"state\": %s, \"recorded_seconds\": %s, "
      "\"problems\": [%s]}%s\n",
      JsonString(r.path).c_str(), f.type.c_str(), f.format.c_str(), f.rate.c_str(),
      f.channels.c_str(), f.bits.c_str(), f.frames.c_str(), f.dataBytes.c_str(),
      f.dataOffset.c_str(), f.duration.c_str(),
      r.read ? JsonNumber(r.header.fileLength).c_str() : "null",
      JsonString(StateName(StateOf(r))).c_str(), f.recordedSeconds.c_str(), problems.c_str(),
      last ? "" : ",");
}

}  // namespace

int RunInfo(const Args& args) {
  bool json = false;
  const ParsedCommand parsed = ParseCommand(kSpec, args, [&](int option, const char*) {
    if (option == 'j') json = true;
    if (option == 'q') SetQuiet(true);
    return 0;
  });
  // A negative status means go on; 0 or more is the exit status that parsing has already settled.
  if (parsed.status >= 0) return parsed.status;
  const Args& files = parsed.operands;
  if (files.empty()) return CommandUsageError(kSpec, "give at least one FILE");

  int status = kExitOk;
  bool shownOne = false;
  if (json) std::printf("[\n");
  for (size_t i = 0; i < files.size(); ++i) {
    const Report r = ReadReport(files[i]);
    // The loop goes on after a failure, and a later success does not set the status back to
    // kExitOk.
    if (!r.failure.empty()) status = Fail(ShownName(r.path, false), r.failure);
    if (json) {
      // Failed files get an object too, so the elements match the operands in number and order;
      // the index tells which one goes without a comma.
      PrintJsonObject(r, i + 1 == files.size());
    } else if (r.failure.empty()) {
      // Keyed to what has been printed, so operands that failed before it cause no blank line at
      // the top.
      if (shownOne) std::printf("\n");
      PrintHeader(r.path, r.header);
      shownOne = true;
    }
  }
  if (json) std::printf("]\n");
  return status;
}

}  // namespace zaiff
