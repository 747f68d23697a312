// zorvane-aiff repair: finishes a recording that was never stopped, as a stop
// would have: the final header for the whole seconds in the file, and the
// partial second after them dropped.
//
// The file is cut to its whole seconds before the header is written. Each
// step leaves a file that is either still an unfinished recording with the
// same whole seconds (so repair can simply run again) or the finished one:
// if the header write fails after the cut, nothing that the final file would
// keep has been lost. Writing the header first would leave, on a failed cut,
// a finished header over a file that repair then refuses.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "aiff/aiff_format.h"
#include "commands.h"
#include "header_reader.h"

namespace zaiff {
namespace {

constexpr int32_t kRecordingRate = 11025;
// The largest sample count whose FORM size (count + 46) still fits 32 bits.
constexpr uint64_t kMaxSampleBytes = 0xFFFFFFFFu - 46;

bool WriteAllAt(int fd, const unsigned char* data, size_t bytes, off_t at) {
  while (bytes > 0) {
    const ssize_t n = pwrite(fd, data, bytes, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    bytes -= static_cast<size_t>(n);
    at += n;
  }
  return true;
}

int Repair(const std::string& path, int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return Fail(path, "cannot read: " + ErrorText(errno));
  if (!S_ISREG(st.st_mode)) return Fail(path, "not a regular file; left unchanged");
  const auto length = static_cast<uint64_t>(st.st_size);
  unsigned char header[kPlaceholderHeaderBytes];
  if (length < kPlaceholderHeaderBytes ||
      pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
      std::memcmp(header, kPlaceholderHeader, sizeof header) != 0) {
    return Fail(path,
                "not an unfinished recording (its header is not the recorder's placeholder); "
                "left unchanged");
  }
  const uint64_t seconds = (length - kPlaceholderHeaderBytes) / kRecordedSecondBytes;
  const uint64_t sampleBytes = seconds * kRecordedSecondBytes;
  if (sampleBytes > kMaxSampleBytes) {
    return Fail(path, "too long for an AIFF header (" + std::to_string(seconds) +
                          " seconds); left unchanged");
  }
  const uint64_t finalLength = kPlaceholderHeaderBytes + sampleBytes;
  if (ftruncate(fd, static_cast<off_t>(finalLength)) != 0) {
    return Fail(path, "cannot drop the partial second: " + ErrorText(errno) + "; left unchanged");
  }
  AIFFWriteHeader(header, static_cast<uint32_t>(sampleBytes), static_cast<uint32_t>(sampleBytes), 8,
                  kRecordingRate);
  if (!WriteAllAt(fd, header, sizeof header, 0)) {
    const std::string why = ErrorText(errno);
    // A short write may have left part of the final header; put the placeholder back so the
    // file stays one that repair recognises.
    WriteAllAt(fd, kPlaceholderHeader, kPlaceholderHeaderBytes, 0);
    return Fail(path, "cannot write the final header: " + why +
                          "; the file is still unfinished, with its whole seconds kept");
  }
  if (fsync(fd) != 0) {
    return Fail(path, "header written but not flushed to disk: " + ErrorText(errno));
  }
  std::printf("%s: repaired: %" PRIu64 " whole second%s (%" PRIu64 " samples at 11025 Hz)",
              path.c_str(), seconds, seconds == 1 ? "" : "s", sampleBytes);
  const uint64_t dropped = length - finalLength;
  if (dropped) std::printf(", %" PRIu64 " bytes of a partial second dropped", dropped);
  std::printf("\n");
  return kExitOk;
}

}  // namespace

int RunRepair(const Args& args) {
  if (args.size() != 1) return UsageError("repair: give one FILE.aiff");
  const std::string& path = args[0];
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Fail(path, "cannot open for writing: " + ErrorText(errno));
  int status = Repair(path, fd);
  if (close(fd) != 0 && status == kExitOk) status = Fail(path, "close failed: " + ErrorText(errno));
  return status;
}

}  // namespace zaiff
