// SPDX-License-Identifier: MIT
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
#include <vector>

#include "aiff/aiff_format.h"
#include "common/commands.h"
#include "common/options.h"
#include "common/quoted_name.h"
#include "common/recording_lock.h"
#include "sources/header_reader.h"
#include "sources/source_input.h"  // kHeaderReadBytes

namespace zaiff {
namespace {

constexpr char kHelp[] =
    "\n"
    "Finishes a recording that was cut short (a crash, a kill, a power cut):\n"
    "writes the header a stop would have written for the whole seconds in the\n"
    "file, and cuts off the partial second at its end. A file that is not an\n"
    "unfinished recording, or one still being recorded, is left as it is: a\n"
    "finished AIFF file with a note that it needs no repair, anything else as a\n"
    "failure.\n"
    "\n"
    "Options:\n"
    "  -q, --quiet   no report of what was repaired; errors are still printed\n"
    "  -h, --help    show this help\n"
    "\n"
    "Examples:\n"
    "  zorvane-aiff repair take.aiff\n"
    "  zorvane-aiff info take.aiff     # tells whether it needs repair\n"
    "\n"
    "Exit status: 0 when every FILE was repaired or needed no repair; 1 when one\n"
    "could not be repaired (the others are still repaired); 2 on a usage error.\n";

const struct option kLongOptions[] = {
    {"quiet", no_argument, nullptr, 'q'},
    {nullptr, 0, nullptr, 0},
};

const CommandSpec kSpec = {"repair", kRepairUsage, kHelp, "q", kLongOptions};

// A file that is not an unfinished recording: a finished AIFF file (a
// stopped or repaired recording, a conversion) is what repair would have
// made, so "repair *.aiff" after a crash succeeds on the files it leaves
// alone; anything else is not a recording at all.
int NothingToRepair(const std::string& path, int fd, uint64_t length) {
  std::vector<unsigned char> start(kHeaderReadBytes);
  const ssize_t got = pread(fd, start.data(), start.size(), 0);
  const HeaderInfo h = ReadHeader(start.data(), got > 0 ? static_cast<size_t>(got) : 0, length);
  if (h.kind != FileKind::kAiff || !h.problems.empty()) {
    return Fail(path,
                "not an unfinished recording (its header is not the recorder's placeholder); "
                "left unchanged");
  }
  if (!Quiet()) {
    std::printf("%s: nothing to repair: a finished AIFF file; left unchanged\n",
                QuotedName(path).c_str());
  }
  return kExitOk;
}

int Repair(const std::string& path, int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return Fail(path, "cannot read: " + ErrorText(errno));
  if (!S_ISREG(st.st_mode)) return Fail(path, "not a regular file; left unchanged");
  // Held until the file is closed, so that no recording starts on it meanwhile.
  LockHolder holder;
  if (!TakeRecordingLock(fd, &holder))
    return Fail(path, BeingRecorded(holder) + "; left unchanged");
  const auto length = static_cast<uint64_t>(st.st_size);
  unsigned char header[kAIFFHeaderBytes];
  if (length < kAIFFHeaderBytes ||
      pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
      std::memcmp(header, kAIFFPlaceholderHeader.data(), sizeof header) != 0) {
    return NothingToRepair(path, fd, length);
  }
  const AIFFRecordedSeconds recorded = AIFFRecordedSecondsIn(length);
  const uint64_t seconds = recorded.whole;
  if (seconds > kMaxRecordedSeconds) {
    return Fail(path, "too long for an AIFF header (" + std::to_string(seconds) +
                          " seconds); left unchanged");
  }
  if (ftruncate(fd, static_cast<off_t>(AIFFRecordedSecondOffset(seconds))) != 0) {
    return Fail(path, "cannot drop the partial second: " + ErrorText(errno) + "; left unchanged");
  }
  AIFFWriteRecordingHeader(header, static_cast<uint32_t>(seconds));
  if (!WriteAllAt(fd, header, sizeof header, 0)) {
    const std::string why = ErrorText(errno);
    // A short write may have left part of the final header; put the placeholder back so the
    // file stays one that repair recognises.
    WriteAllAt(fd, kAIFFPlaceholderHeader.data(), kAIFFHeaderBytes, 0);
    return Fail(path, "cannot write the final header: " + why +
                          "; the file is still unfinished, with its whole seconds kept");
  }
  if (fsync(fd) != 0) {
    return Fail(path, "header written but not flushed to disk: " + ErrorText(errno));
  }
  if (Quiet()) return kExitOk;
  std::printf("%s: repaired: %" PRIu64 " whole second%s (%" PRIu64 " samples at %" PRIu32 " Hz)",
              QuotedName(path).c_str(), seconds, seconds == 1 ? "" : "s", recorded.wholeBytes,
              kRecordingRate);
  if (recorded.partialBytes) {
    std::printf(", %" PRIu64 " bytes of a partial second dropped", recorded.partialBytes);
  }
  std::printf("\n");
  return kExitOk;
}

int RepairFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Fail(path, "cannot open for writing: " + ErrorText(errno));
  int status = Repair(path, fd);
  if (close(fd) != 0 && status == kExitOk) status = Fail(path, "close failed: " + ErrorText(errno));
  return status;
}

}  // namespace

int RunRepair(int argc, char** argv) {
  const ParsedCommand parsed = ParseCommand(kSpec, argc, argv, [](int option, const char*) {
    if (option == 'q') SetQuiet(true);
    return 0;
  });
  if (parsed.status >= 0) return parsed.status;
  if (parsed.operands.empty()) return CommandUsageError(kSpec, "give a FILE.aiff");
  int status = kExitOk;
  for (const char* path : parsed.operands) {
    if (RepairFile(path) != kExitOk) status = kExitFailure;
  }
  return status;
}

}  // namespace zaiff
