// zorvane-aiff info: a WAV or AIFF header, field by field, with every size
// that disagrees with the file, and the recognition of a recording that was
// never stopped.
#include <cinttypes>
#include <cstdio>

#include "commands.h"
#include "header_reader.h"

namespace zaiff {
namespace {

void Field(const char* name, const std::string& value) {
  std::printf("%s: %s\n", name, value.c_str());
}

std::string Bytes(uint64_t n) {
  return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

const char* FormatName(uint16_t tag) {
  switch (tag) {
    case 1:
      return "PCM";
    case 3:
      return "IEEE float";
    case 6:
      return "A-law";
    case 7:
      return "mu-law";
    default:
      return "not PCM";
  }
}

void PrintUnfinished(const std::string& path, const HeaderInfo& h) {
  const uint64_t behind = h.fileLength - kPlaceholderHeaderBytes;
  const uint64_t seconds = behind / kRecordedSecondBytes;
  const uint64_t partial = behind % kRecordedSecondBytes;
  std::printf(
      "unfinished recording: the header is the recorder's placeholder (100 frames, 16-bit, "
      "11025 Hz), not a description of the file\n");
  std::printf("recorded: %" PRIu64 " whole second%s (%s) behind the placeholder", seconds,
              seconds == 1 ? "" : "s", Bytes(seconds * kRecordedSecondBytes).c_str());
  if (partial) std::printf(", and %s of a partial second", Bytes(partial).c_str());
  std::printf("\nrun \"zorvane-aiff repair %s\" to write its final header\n", path.c_str());
}

void PrintHeader(const std::string& path, const HeaderInfo& h) {
  const bool wave = h.kind == FileKind::kWave;
  Field("file", path);
  Field("type", wave ? "WAV" : h.formType == "AIFC" ? "AIFF-C" : "AIFF");
  Field("file length", Bytes(h.fileLength));
  Field(wave ? "RIFF size" : "FORM size", Bytes(h.containerSize));
  for (const ChunkInfo& c : h.chunks) {
    Field("chunk", "\"" + c.id + "\" at offset " + std::to_string(c.offset) + ", " + Bytes(c.size));
  }
  if (h.hasFormat) {
    if (wave) {
      Field("format",
            std::string(FormatName(h.formatTag)) + " (tag " + std::to_string(h.formatTag) + ")");
    }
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
  if (h.hasFormat && h.sampleRate > 0) {
    char duration[64];
    std::snprintf(duration, sizeof duration, "%.3f s",
                  static_cast<double>(h.frames) / h.sampleRate);
    Field("duration", duration);
  }
  if (h.unfinishedRecording) PrintUnfinished(path, h);
  for (const ProblemInfo& p : h.problems) Field("problem", p.text);
}

}  // namespace

int RunInfo(const Args& args) {
  if (args.size() != 1) return UsageError("info: give one FILE");
  const std::string& path = args[0];
  const FileStart start = ReadFileStart(path, kHeaderReadBytes);
  if (start.error != 0) return Fail(path, "cannot read: " + ErrorText(start.error));
  if (!start.regular) return Fail(path, "not a regular file");
  const HeaderInfo h = ReadHeader(start.bytes.data(), start.bytes.size(), start.length);
  if (h.kind == FileKind::kUnknown) {
    return Fail(path, "not a WAV or AIFF file: " +
                          (h.problems.empty() ? std::string("unreadable") : h.problems[0].text));
  }
  PrintHeader(path, h);
  return kExitOk;
}

}  // namespace zaiff
