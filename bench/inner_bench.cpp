// The converter's inner pieces, one at a time: the sample conversion over
// the 100-byte blocks the copy loop hands it, the header writer, and one
// 100-byte pass through the buffered streams. Each reports bytes per second,
// so the figures compare directly with the whole-file table of run.sh.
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

constexpr size_t kBlockBytes = 100;  // the converter's pass
constexpr size_t kSourceBytes = 4 << 20;

std::u16string Utf16(const std::string& ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

// A source file of kSourceBytes that the stream passes read over and over;
// small enough to stay in the page cache, large enough to need many refills.
struct SourceFile {
  std::string path;
  SourceFile() {
    const char* dir = std::getenv("TMPDIR");
    path = std::string(dir ? dir : "/tmp") + "/zaiff_bench_inner_" + std::to_string(getpid());
    std::vector<unsigned char> bytes(kSourceBytes);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 3);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
    std::fclose(f);
  }
  ~SourceFile() { std::remove(path.c_str()); }
};

const SourceFile& Source() {
  static SourceFile file;
  return file;
}

zaiff::FileStream* OpenOrDie(zaiff::FileStream* (*open)(const AIFFWChar*),
                             const std::string& path) {
  zaiff::FileStream* s = open(Utf16(path).c_str());
  if (!s) std::abort();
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
BENCHMARK(BM_FlipSignBits)->Arg(kBlockBytes)->Arg(64 << 10);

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
  zaiff::FileStream* out = OpenOrDie(zaiff::StreamOpenWrite, "/dev/null");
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

// One pass of the copy loop: read 100 bytes from a file in the page cache,
// optionally convert them, write them to /dev/null. The refills and flushes
// are part of the cost, as they are for the converter.
void StreamPass(benchmark::State& state, bool convert) {
  zaiff::FileStream* in = OpenOrDie(zaiff::StreamOpenRead, Source().path);
  zaiff::FileStream* out = OpenOrDie(zaiff::StreamOpenWrite, "/dev/null");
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

// The whole export on a source in the page cache: the copy loop with its
// system calls, without a process's start-up.
void BM_Wave2Aiff(benchmark::State& state) {
  const std::u16string source = Utf16(Source().path);
  const std::u16string destination = Utf16(Source().path + ".aiff");
  for (auto _ : state) {
    if (Wave2Aiff(source.c_str(), destination.c_str()) != AIFF_OK) {
      state.SkipWithError("Wave2Aiff failed");
      break;
    }
  }
  std::remove((Source().path + ".aiff").c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSourceBytes));
}
BENCHMARK(BM_Wave2Aiff)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
