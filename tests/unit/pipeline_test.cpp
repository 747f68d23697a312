// SPDX-License-Identifier: MIT
// The transcoding module's two threads for a long source: the decoder a few
// blocks ahead on a thread of its own gives the same bytes as one thread,
// in every format the decoders read; a short source and a batch's files
// keep one thread; and whatever ends the transcode (its end, a cut file,
// the output refusing a block), the decoding thread has ended when
// TranscodeToSink returns, soon after the output gave up.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "transcode.h"

namespace {

// The threads of this process (ThreadSanitizer keeps one of its own).
int Threads() {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count;
}

// Keeps every byte put, the most threads seen meanwhile, and refuses the
// put numbered refuseAt (from 1; 0: none) with EFBIG.
struct Collector {
  std::vector<unsigned char> bytes;
  size_t puts = 0;
  size_t refuseAt = 0;
  int mostThreads = 0;

  static int Put(void* context, const unsigned char* samples, size_t count) {
    auto* c = static_cast<Collector*>(context);
    c->mostThreads = std::max(c->mostThreads, Threads());
    if (++c->puts == c->refuseAt) return EFBIG;
    c->bytes.insert(c->bytes.end(), samples, samples + count);
    return 0;
  }
};

struct Result {
  zaiff::TranscodeOutcome outcome;
  zaiff::TranscodeReport report;
  Collector output;
  int threadsAfter = 0;
};

struct Source {
  const char* name;
  const char* file;
  const char* command;  // makes $OUT; $WAV is a 10 s 48 kHz 16-bit stereo WAV
  bool ahead;           // long enough to be decoded on a thread of its own
  bool cut;             // ends before the frames its header declares
};

void PrintTo(const Source& s, std::ostream* os) {
  *os << s.name;
}

const Source kSources[] = {
    {"wav16", "s.wav", "cp \"$WAV\" \"$OUT\"", true, false},
    {"flac", "s.flac", "sox \"$WAV\" \"$OUT\"", true, false},
    {"mp3", "s.mp3", "ffmpeg -nostdin -loglevel error -i \"$WAV\" -c:a libmp3lame \"$OUT\"", true,
     false},
    {"m4a", "s.m4a", "ffmpeg -nostdin -loglevel error -i \"$WAV\" -c:a aac \"$OUT\"", true, false},
    // Cut halfway through: the decoder stops there, and what it read is kept.
    {"cut_flac", "c.flac", "sox \"$WAV\" \"$OUT.flac\" && head -c 400000 \"$OUT.flac\" > \"$OUT\"",
     true, true},
    {"short_wav", "short.wav", "sox \"$WAV\" \"$OUT\" trim 0 0.5", false, false},
};

class Ahead : public zaiff_test::ScratchDir, public ::testing::WithParamInterface<Source> {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    // ThreadSanitizer starts a thread of its own at the first thread made:
    // one made here counts it in.
    std::thread([] {}).join();
    baseline_ = Threads();
    const std::string wav = Path("tone.wav");
    const std::string make = "sox -n -r 48000 -c 2 -b 16 '" + wav +
                             "' synth 10 sine 440 sine 663 vol 0.5 && WAV='" + wav + "' OUT='" +
                             Path(GetParam().file) + "' && " + GetParam().command;
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
  }

  Result Transcode(unsigned flags, size_t refuseAt = 0) {
    Result run;
    run.output.refuseAt = refuseAt;
    const int fd = open(Path(GetParam().file).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    zaiff::TranscodeRequest request;
    request.rate = 44100;
    request.mostFrames = UINT32_MAX;
    request.flags = flags;
    std::string why;
    run.outcome = zaiff::TranscodeToSink(fd, zaiff::DecodeView{}, request,
                                         zaiff::SampleOutput{&Collector::Put, &run.output},
                                         &run.report, &why);
    run.threadsAfter = Threads();
    close(fd);
    return run;
  }

  int baseline_ = 0;
};

TEST_P(Ahead, SameBytes) {
  const Result one = Transcode(zaiff::kTranscodeOneThread);
  const Result two = Transcode(0);
  ASSERT_TRUE(one.outcome.done);
  ASSERT_TRUE(two.outcome.done);
  EXPECT_GT(one.output.bytes.size(), 44100u / 4);
  EXPECT_TRUE(one.output.bytes == two.output.bytes) << "the two-thread result differs";
  EXPECT_EQ(one.report.frames, two.report.frames);
  EXPECT_EQ(one.report.decoded, two.report.decoded);
  EXPECT_EQ(one.report.stopped, two.report.stopped);
  if (GetParam().cut) {
    EXPECT_LT(two.report.decoded, two.report.source.frames);
  }
  EXPECT_EQ(one.output.mostThreads, baseline_);
  EXPECT_EQ(two.output.mostThreads, baseline_ + (GetParam().ahead ? 1 : 0));
  EXPECT_EQ(one.threadsAfter, baseline_);
  EXPECT_EQ(two.threadsAfter, baseline_);
}

// The output refuses its second block: the decoder, blocked on a full ring
// or between two blocks, stops there and its thread is joined.
TEST_P(Ahead, Refused) {
  const Result run = Transcode(0, 2);
  EXPECT_FALSE(run.outcome.done);
  EXPECT_EQ(run.outcome.outputCause, EFBIG);
  EXPECT_EQ(run.threadsAfter, baseline_);
  // A few blocks ahead at most, not the whole 10 s.
  EXPECT_LT(run.report.decoded, 48000u * 2);
}

INSTANTIATE_TEST_SUITE_P(Fmt, Ahead, ::testing::ValuesIn(kSources),
                         [](const ::testing::TestParamInfo<Source>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
