// zorvane-aiff convert: the library's Wave2Aiff, with a look at the source
// header first so that a user learns where the result will not match what
// the WAV file describes. The conversion itself is the library's, unchanged.
#include <sys/stat.h>

#include <cerrno>
#include <map>

#include "commands.h"
#include "header_reader.h"

namespace zaiff {
namespace {

constexpr uint64_t kWaveHeaderBytes = 44;

struct Job {
  std::string source;
  std::string destination;
};

uint32_t DeclaredRate(uint32_t rateValue) {
  return rateValue == 11025 || rateValue == 22050 ? rateValue : 44100;
}

void WarnAboutSource(const std::string& path, const HeaderInfo& h) {
  if (h.kind != FileKind::kWave) {
    Warn(path, "not a RIFF/WAVE file; its first 44 bytes are taken as a WAV header anyway");
    return;
  }
  if (!h.hasFormat) {
    Warn(path, "no usable fmt chunk; the samples are taken as 8-bit mono PCM");
  } else if (h.formatTag != 1 || h.channels != 1 || h.bitsPerSample != 8) {
    Warn(path, "not 8-bit mono PCM (format tag " + std::to_string(h.formatTag) + ", " +
                   std::to_string(h.channels) + (h.channels == 1 ? " channel, " : " channels, ") +
                   std::to_string(h.bitsPerSample) +
                   " bits); its bytes are copied as 8-bit mono samples");
  }
  if (!h.hasData) {
    Warn(path, "no data chunk found; every byte after byte 44 becomes a sample");
  } else if (h.dataOffset > kWaveHeaderBytes) {
    Warn(path, "header is " + std::to_string(h.dataOffset) + " bytes, longer than 44; its last " +
                   std::to_string(h.dataOffset - kWaveHeaderBytes) + " bytes become samples");
  } else if (h.dataOffset < kWaveHeaderBytes) {
    Warn(path, "data starts at byte " + std::to_string(h.dataOffset) + "; its first " +
                   std::to_string(kWaveHeaderBytes - h.dataOffset) +
                   " bytes are taken as header and lost");
  }
  const uint32_t actualRate = h.hasFormat ? h.sampleRate : h.canonicalRate;
  const uint32_t declaredRate = DeclaredRate(h.canonicalRate);
  if (actualRate != declaredRate) {
    Warn(path, "rate " + std::to_string(actualRate) + " Hz will be declared as " +
                   std::to_string(declaredRate) + " Hz (only 11025 and 22050 are kept)");
  }
  const uint64_t following = h.fileLength - kWaveHeaderBytes;
  if (h.canonicalDataSize != following) {
    Warn(path, "data size " + std::to_string(h.canonicalDataSize) +
                   " (byte 40) disagrees with the " + std::to_string(following) +
                   " bytes after byte 44, which all become samples; the header will announce " +
                   std::to_string(h.canonicalDataSize) + " frames");
  }
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

std::string DestinationDetail(const Job& job) {
  if (SameFile(job.source, job.destination)) return " (it is the source file)";
  return UnwritableDetail(job.destination);
}

std::string SourceDetail(const FileStart& start) {
  if (start.error != 0) return " (" + ErrorText(start.error) + ")";
  if (start.regular && start.length < kWaveHeaderBytes) {
    return " (" + std::to_string(start.length) + " bytes, shorter than 44)";
  }
  return "";
}

int ConvertOne(const Job& job) {
  std::basic_string<AIFFWChar> source, destination;
  if (!Utf8ToUtf16(job.source, &source)) return Fail(job.source, "path is not valid UTF-8");
  if (!Utf8ToUtf16(job.destination, &destination)) {
    return Fail(job.destination, "path is not valid UTF-8");
  }
  const FileStart start = ReadFileStart(job.source, kHeaderReadBytes);
  const bool readable = start.error == 0 && start.regular && start.length >= kWaveHeaderBytes;
  if (readable) {
    WarnAboutSource(job.source, ReadHeader(start.bytes.data(), start.bytes.size(), start.length));
  }
  const int32_t result = Wave2Aiff(source.c_str(), destination.c_str());
  switch (result) {
    case AIFF_OK:
      return kExitOk;
    case AIFF_ERR_SOURCE:
      return Fail(job.source, "cannot read source header" + SourceDetail(start));
    case AIFF_ERR_DEST:
      return Fail(job.destination, "destination cannot be written" + DestinationDetail(job));
    default:
      return Fail(job.source, "conversion failed with result " + std::to_string(result));
  }
}

// SRC.wav -> DIR/SRC.aiff: the last extension of the name is replaced.
std::string OutputPath(const std::string& directory, const std::string& source) {
  const size_t slash = source.find_last_of('/');
  std::string name = slash == std::string::npos ? source : source.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  const bool needsSlash = !directory.empty() && directory.back() != '/';
  return directory + (needsSlash ? "/" : "") + name + ".aiff";
}

int ConvertInto(const std::string& directory, const Args& sources) {
  struct stat st;
  if (stat(directory.c_str(), &st) != 0) return Fail(directory, ErrorText(errno));
  if (!S_ISDIR(st.st_mode)) return Fail(directory, "not a directory");
  int status = kExitOk;
  std::map<std::string, std::string> outputs;  // destination -> the source it came from
  for (const std::string& source : sources) {
    const Job job{source, OutputPath(directory, source)};
    const auto [it, fresh] = outputs.emplace(job.destination, source);
    if (!fresh) {
      status = Fail(
          source, "not converted: " + job.destination + " is already the output of " + it->second);
      continue;
    }
    if (ConvertOne(job) != kExitOk) status = kExitFailure;
  }
  return status;
}

}  // namespace

int RunConvert(const Args& args) {
  Args files;
  std::string directory;
  bool haveDirectory = false;
  bool options = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (options && a == "--") {
      options = false;
    } else if (options && (a == "-o" || a == "--output")) {
      if (i + 1 == args.size()) return UsageError("convert: " + a + " needs a directory");
      if (haveDirectory) return UsageError("convert: -o given twice");
      directory = args[++i];
      haveDirectory = true;
    } else if (options && a.size() > 1 && a[0] == '-') {
      return UsageError("convert: unknown option " + a);
    } else {
      files.push_back(a);
    }
  }
  if (haveDirectory) {
    if (files.empty()) return UsageError("convert: no source files");
    return ConvertInto(directory, files);
  }
  if (files.size() != 2) return UsageError("convert: give SRC.wav DST.aiff, or SRC.wav... -o DIR");
  return ConvertOne(Job{files[0], files[1]});
}

}  // namespace zaiff
