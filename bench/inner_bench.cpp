// SPDX-License-Identifier: MIT
// The converter's inner pieces, one at a time: the sample conversion in
// place and from one buffer into another (as the copy does it, 10 bytes
// apart), the header writer, a 100-byte pass through the buffered streams
// (the recorder's way), a whole file copied through the streams, and the
// export on a large and on a short file. Each reports bytes per second, so
// the figures compare directly with the tables of run.sh.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "aiff/aiff_format.h"
#include "io/file_stream.h"
#include "zorvaneaiff.h"

namespace {

constexpr size_t kBlockBytes = 100;
constexpr size_t kSourceBytes = 4 << 20;
constexpr size_t kShortSourceBytes = 12 << 10;  // a short recording, as in run.sh's batch

std::u16string Utf16(const std::string& ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

// A source file that the benchmarks read over and over; the large one is
// small enough to stay in the page cache, large enough to need many refills.
struct SourceFile {
  std::string path;
  explicit SourceFile(size_t size) {
    const char* dir = std::getenv("TMPDIR");
    path = std::string(dir ? dir : "/tmp") + "/zaiff_bench_inner_" + std::to_string(getpid()) +
           "_" + std::to_string(size);
    std::vector<unsigned char> bytes(size);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 3);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
    std::fclose(f);
  }
  ~SourceFile() { std::remove(path.c_str()); }
};

const SourceFile& Source() {
  static SourceFile file(kSourceBytes);
  return file;
}

const SourceFile& ShortSource() {
  static SourceFile file(kShortSourceBytes);
  return file;
}

// A device such as /dev/null is written in place by a replacing stream.
int OpenInPlace(const AIFFWChar* path, zaiff::FileStream** stream) {
  return zaiff::StreamOpenReplacing(path, stream);
}

zaiff::FileStream* OpenOrDie(int (*open)(const AIFFWChar*, zaiff::FileStream**),
                             const std::string& path) {
  zaiff::FileStream* s = nullptr;
  if (open(Utf16(path).c_str(), &s) != 0) std::abort();
  return s;
}

// range(0) bytes per call, as the copy loop calls it (100) and as a large
// block would (the loop's ceiling).
void BM_FlipSignBits(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  std::vector<unsigned char> block(count, 0x5A);
  for (auto _ : state) {
    zaiff::FlipSignBits(block.data(), count);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count));
}
BENCHMARK(BM_FlipSignBits)->Arg(kBlockBytes)->Arg(11025)->Arg(64 << 10);

// From a reader's buffer into a writer's, the destination 10 bytes further
// into its page than the source, as the samples lie in the two files.
void BM_FlipSignBitsInto(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  std::vector<unsigned char> in(count + 64, 0x5A), out(count + 64);
  for (auto _ : state) {
    zaiff::FlipSignBitsInto(out.data() + 10, in.data(), count);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count));
}
BENCHMARK(BM_FlipSignBitsInto)->Arg(64 << 10);

void BM_FormatHeader(benchmark::State& state) {
  unsigned char header[zaiff::kAIFFHeaderBytes];
  uint32_t frames = 0;
  for (auto _ : state) {
    zaiff::AIFFWriteHeader(header, frames, frames, 8, 22050);
    benchmark::DoNotOptimize(header);
    ++frames;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sizeof header));
}
BENCHMARK(BM_FormatHeader);

// The header through a stream to /dev/null: the writer plus the buffered write.
void BM_WriteHeader(benchmark::State& state) {
  zaiff::FileStream* out = OpenOrDie(OpenInPlace, "/dev/null");
  uint32_t frames = 0;
  unsigned char header[zaiff::kAIFFHeaderBytes];
  for (auto _ : state) {
    zaiff::AIFFWriteHeader(header, frames, frames, 8, 11025);
    zaiff::StreamWrite(header, 1, sizeof header, out);
    ++frames;
  }
  zaiff::StreamClose(out);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * zaiff::kAIFFHeaderBytes));
}
BENCHMARK(BM_WriteHeader);

// One 100-byte pass through the streams: read from a file in the page
// cache, optionally convert, write to /dev/null. The refills and flushes
// are part of the cost.
void StreamPass(benchmark::State& state, bool convert) {
  zaiff::FileStream* in = OpenOrDie(zaiff::StreamOpenRead, Source().path);
  zaiff::FileStream* out = OpenOrDie(OpenInPlace, "/dev/null");
  unsigned char block[kBlockBytes];
  for (auto _ : state) {
    if (zaiff::StreamAtEnd(in)) zaiff::StreamSeek(in, 0);
    const size_t n = zaiff::StreamRead(block, 1, kBlockBytes, in);
    if (convert) zaiff::FlipSignBits(block, n);
    zaiff::StreamWrite(block, 1, n, out);
  }
  if (zaiff::StreamFailed(in) || zaiff::StreamClose(out) != 0) state.SkipWithError("stream failed");
  zaiff::StreamClose(in);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlockBytes));
}

void BM_StreamPass(benchmark::State& state) {
  StreamPass(state, false);
}
BENCHMARK(BM_StreamPass);

void BM_StreamPassConverted(benchmark::State& state) {
  StreamPass(state, true);
}
BENCHMARK(BM_StreamPassConverted);

void ConvertInto(unsigned char* out, const unsigned char* in, size_t count) {
  zaiff::FlipSignBitsInto(out, in, count);
}

// A whole file through the streams' copy, to /dev/null: the system's copies
// and the conversion, without a destination file's creation.
void BM_StreamCopy(benchmark::State& state) {
  const std::u16string source = Utf16(Source().path);
  for (auto _ : state) {
    zaiff::FileStream* in = nullptr;
    zaiff::FileStream* out = nullptr;
    if (zaiff::StreamOpenRead(source.c_str(), &in) != 0 ||
        zaiff::StreamOpenReplacing(u"/dev/null", &out, nullptr, kSourceBytes) != 0 ||
        zaiff::StreamCopy(in, out, ConvertInto) != 0) {
      state.SkipWithError("copy failed");
      break;
    }
    zaiff::StreamCommit(out);
    zaiff::StreamClose(in);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSourceBytes));
}
BENCHMARK(BM_StreamCopy)->Unit(benchmark::kMillisecond);

// The whole export on a source in the page cache, with its system calls,
// without a process's start-up: a new destination file each time, as in
// run.sh.
void Wave2AiffOf(benchmark::State& state, const SourceFile& file, size_t bytes) {
  const std::u16string source = Utf16(file.path);
  const std::string out = file.path + ".aiff";
  const std::u16string destination = Utf16(out);
  for (auto _ : state) {
    state.PauseTiming();
    std::remove(out.c_str());
    state.ResumeTiming();
    if (Wave2Aiff(source.c_str(), destination.c_str()) != AIFF_OK) {
      state.SkipWithError("Wave2Aiff failed");
      break;
    }
  }
  std::remove(out.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_Wave2Aiff(benchmark::State& state) {
  Wave2AiffOf(state, Source(), kSourceBytes);
}
BENCHMARK(BM_Wave2Aiff)->Unit(benchmark::kMillisecond);

void BM_Wave2AiffShort(benchmark::State& state) {
  Wave2AiffOf(state, ShortSource(), kShortSourceBytes);
}
BENCHMARK(BM_Wave2AiffShort)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
