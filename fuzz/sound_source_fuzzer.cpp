// SPDX-License-Identifier: MIT
// The tool's way from any source file to the library's input, on arbitrary
// bytes: the plan (the header, the reading of a stream's open size fields,
// the decoder's probe through its virtual file layer), the transcode into a
// temporary canonical WAV file, and the naming of what holds no sound. The
// bytes are a regular file, and a pipe read for its header alone as info
// reads one. Beyond memory safety: a name is well-formed UTF-8 without
// control characters, and a transcoded WAV file is the canonical header
// with exactly the samples it declares, at the planned rate.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/cli_common.h"
#include "sources/conversion_plan.h"
#include "sources/file_signature.h"
#include "sources/source_input.h"

namespace {

// Beyond this many result frames a transcode only costs the fuzzer time: a
// header may claim a rate of 1 Hz, which an 11025 Hz result multiplies.
constexpr uint64_t kMostResultFrames = 1 << 20;

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "sound_source_fuzzer: %s: %s\n", what, detail.c_str());
  std::abort();
}

void CheckName(const std::string& name) {
  const auto* s = reinterpret_cast<const unsigned char*>(name.data());
  if (name.empty()) Fail("an empty name", name);
  for (size_t i = 0; i < name.size();) {
    uint32_t cp = 0;
    const size_t length = zaiff::DecodeUtf8(s + i, name.size() - i, &cp);
    if (length == 0) Fail("a name that is not UTF-8", name);
    if (cp < 0x20 || cp == 0x7F) Fail("a control character in a name", name);
    i += length;
  }
}

uint32_t Le32(const unsigned char* at) {
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

void CheckWave(int wave, uint32_t rate, uint64_t frames) {
  unsigned char h[44];
  if (pread(wave, h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) Fail("no WAV header", "");
  const off_t length = lseek(wave, 0, SEEK_END);
  const uint32_t data = Le32(h + 40);
  if (Le32(h + 24) != rate) Fail("a WAV file at another rate than planned", std::to_string(rate));
  if (data != frames || static_cast<uint64_t>(length) != 44 + uint64_t{data} ||
      Le32(h + 4) != 36 + data) {
    Fail("WAV sizes that disagree with the file", std::to_string(length));
  }
}

void Plan(const zaiff::Source& source, bool transcode) {
  const zaiff::ConversionPlan plan = zaiff::PlanConversion(source, 0);
  CheckName(zaiff::DescribePlan(plan, true));
  if (plan.kind == zaiff::PlanKind::kRefused || plan.kind == zaiff::PlanKind::kAsItIs) return;
  if (!zaiff::IsTargetRate(plan.rate)) Fail("a rate outside the three", std::to_string(plan.rate));
  if (!transcode || plan.facts.rate == 0 || plan.facts.frames == 0) return;
  if (plan.facts.frames / plan.facts.rate * plan.rate > kMostResultFrames) return;
  if (plan.rate / plan.facts.rate > 64) return;
  zaiff::TranscodeReport report;
  std::string why;
  const int wave = zaiff::TranscodeSource(source, plan, true, &report, &why);
  if (wave < 0) return;  // a decoder's error on damaged bytes is an answer too
  CheckWave(wave, plan.rate, report.frames);
  CheckName(zaiff::DescribeTranscode(report, plan.rate, true));
  close(wave);
}

void AsFile(const uint8_t* data, size_t size) {
  const int fd = memfd_create("source", MFD_CLOEXEC);
  if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size)) Fail("memfd", "");
  zaiff::Source source;
  if (source.Open("/proc/self/fd/" + std::to_string(fd), zaiff::SourceUse::kConvert, 0)) {
    Plan(source, true);
  }
  close(fd);
}

// A pipe holds up to 64 KiB without a reader, so the bytes go in whole first.
void AsStream(const uint8_t* data, size_t size) {
  if (size > 60000) return;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) Fail("pipe", "");
  if (size > 0 && write(ends[1], data, size) != static_cast<ssize_t>(size)) Fail("pipe write", "");
  close(ends[1]);
  zaiff::Source source;
  if (source.Open("/proc/self/fd/" + std::to_string(ends[0]), zaiff::SourceUse::kHeader, 0)) {
    Plan(source, false);
  }
  close(ends[0]);
}

}  // namespace

// libsndfile's Ogg reader leaves a damaged stream's Vorbis header behind
// when its open fails; a leak in a decoder library, not in this code.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:vorbis_info_init\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckName(zaiff::WhatItSeemsToBe(data, size));
  AsFile(data, size);
  AsStream(data, size);
  return 0;
}
