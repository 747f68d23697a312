// SPDX-License-Identifier: MIT
// The tool's way from any source file to the library's input, on arbitrary
// bytes: the plan (the header, the reading of a stream's open size fields,
// the decoder's probe through its virtual file layer), the transcode into
// the samples the library's writer is handed, and the naming of what holds
// no sound. The bytes are a regular file, and a pipe read for its header
// alone as info reads one. Beyond memory safety: a name is well-formed
// UTF-8 without control characters, and a transcode hands on exactly the
// samples it reports, none of them after a refusal of its output.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/cli_common.h"
#include "sources/conversion_plan.h"
#include "sources/file_signature.h"
#include "sources/source_input.h"

// The decoders are linked in here, where the tool loads them as a module.
bool zaiff::LoadDecoders(std::string*) {
  return true;
}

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

// The library's side of a transcode, as the tool gives it: counts what it
// is handed, and refuses a block once it is past a limit of its own, as a
// full destination would, after which nothing more may come.
struct Counted {
  uint64_t samples = 0;
  uint64_t refuseAfter = UINT64_MAX;
  bool refused = false;
};

int Count(void* context, const unsigned char*, size_t count) {
  auto* counted = static_cast<Counted*>(context);
  if (counted->refused) Fail("samples handed on after the output refused them", "");
  if (counted->samples + count > counted->refuseAfter) {
    counted->refused = true;
    return ENOSPC;
  }
  counted->samples += count;
  return 0;
}

void Transcode(const zaiff::Source& source, const zaiff::ConversionPlan& plan,
               const zaiff::Reduce& reduce, uint64_t limit) {
  const int fd = source.Duplicate();
  if (fd < 0) Fail("no descriptor of a planned source", "");
  zaiff::TranscodeRequest request;
  request.rate = plan.rate;
  request.dither = reduce.dither;
  request.mostFrames = kMostResultFrames;
  Counted counted;
  counted.refuseAfter = limit;
  zaiff::TranscodeReport report;
  std::string why;
  const zaiff::TranscodeOutcome outcome = zaiff::TranscodeToSink(
      fd, plan.view, request, zaiff::SampleOutput{Count, &counted}, &report, &why);
  close(fd);
  if (outcome.done && counted.refused) Fail("a transcode done though its output refused", "");
  if (counted.refused != (outcome.outputCause == ENOSPC)) Fail("the output's refusal lost", "");
  if (report.frames != counted.samples) {
    Fail("frames reported that were not handed on", std::to_string(report.frames));
  }
  if (outcome.done) CheckName(zaiff::DescribeTranscode(report, plan.rate, reduce));
}

// Each of the three dithers in turn, by the source's length, so that the
// noise shaper's feedback meets damaged samples too.
void Plan(const zaiff::Source& source, bool transcode) {
  const zaiff::ConversionPlan plan = zaiff::PlanConversion(source, 0);
  zaiff::Reduce reduce;
  const zaiff::Dither dithers[] = {zaiff::Dither::kTpdf, zaiff::Dither::kShaped,
                                   zaiff::Dither::kNone};
  reduce.dither = dithers[source.length() % 3];
  CheckName(zaiff::DescribePlan(plan, reduce.dither));
  if (plan.kind == zaiff::PlanKind::kRefused || plan.kind == zaiff::PlanKind::kAsItIs) return;
  if (!zaiff::IsTargetRate(plan.rate)) Fail("a rate outside the three", std::to_string(plan.rate));
  if (!transcode || plan.facts.rate == 0 || plan.facts.frames == 0) return;
  if (plan.facts.frames / plan.facts.rate * plan.rate > kMostResultFrames) return;
  if (plan.rate / plan.facts.rate > 64) return;
  // A decoder's error on damaged bytes is an answer too; so is a refusal
  // of the output part-way.
  Transcode(source, plan, reduce, UINT64_MAX);
  Transcode(source, plan, reduce, source.length() % 5000);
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
// when its open fails; a leak in a decoder library, not in this code. The
// name is matched once llvm-symbolizer has named the frame (install-deps.sh
// --fuzz installs it).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:vorbis_info_init\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckName(zaiff::WhatItSeemsToBe(data, size));
  AsFile(data, size);
  AsStream(data, size);
  return 0;
}
