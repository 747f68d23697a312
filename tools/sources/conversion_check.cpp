// SPDX-License-Identifier: MIT
#include "conversion_check.h"

#include <cstdio>

#include "aiff/aiff_format.h"

namespace zaiff {
namespace {

// Predicts, from an already parsed header alone, what the library's plain conversion would get
// wrong, and words each fault as a line of text. ConversionFaults is the way in: a file that is
// not WAV gets one fault and nothing more is looked at. Otherwise CheckFormat and then CheckLayout
// append to the same list, so faults of format come before faults of layout. The small helpers
// above them only build wording, apart from CanonicalLayout, which decides whether the sizes can
// be compared at all. PlanConversion takes an empty list as leave to convert the file byte for
// byte.
std::string Num(uint64_t v) {
  return std::to_string(v);
}

// Where the library takes the sample count from, as the messages name it.
std::string SizeField() {
  // The field is four bytes wide and both ends are named, so an offset of 40 reads "bytes 40-43".
  return "bytes " + Num(kWaveDataSizeOffset) + "-" + Num(kWaveDataSizeOffset + 3);
}

std::string Bytes(uint64_t n) {
  return Num(n) + (n == 1 ? " byte" : " bytes");
}

std::string Quoted(const std::string& id) {
  return "\"" + id + "\"";
}

bool CanonicalLayout(const HeaderInfo& h) {
  // Samples starting at the right byte are not proof enough, since other chunks can add up to the
  // same length. The empty test has to come before chunks[0] is touched.
  return h.hasData && h.dataOffset == kWaveHeaderBytes && !h.chunks.empty() &&
         h.chunks[0].id == "fmt " && h.chunks[0].offset == kWaveFormatChunkOffset &&
         h.chunks[0].size == kWaveFormatChunkBytes;
}

// What stands between the container head and the samples besides a plain
// fmt chunk: "a fmt chunk of 40 bytes and a "LIST" chunk".
std::string ExtraHeaderParts(const HeaderInfo& h) {
  std::vector<std::string> parts;
  for (const ChunkInfo& c : h.chunks) {
    // A chunk whose 8-byte id and size end where the samples begin is the data chunk itself: with
    // samples at byte 80 it sits at 72, and the list stops there.
    if (h.hasData && c.offset + 8 >= h.dataOffset) break;
    if (c.id == "fmt " && c.size == kWaveFormatChunkBytes) continue;
    parts.push_back(c.id == "fmt " ? "a fmt chunk of " + Bytes(c.size)
                                   : "a " + Quoted(c.id) + " chunk");
  }
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The first part is tested first, so a lone part gets no " and "; three parts read "a, b and
    // c".
    text += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
  }
  return text;
}

std::string TrailingChunks(const HeaderInfo& h) {
  std::string ids;
  for (const ChunkInfo& c : h.chunks) {
    // With samples at byte 44 and a data size of 100, chunks from byte 144 on count. None may be
    // found even when bytes follow; the caller then leaves out the bracket.
    if (c.offset >= h.dataOffset + h.dataSize) ids += (ids.empty() ? "" : ", ") + Quoted(c.id);
  }
  return ids;
}

std::string Speed(uint32_t actual, uint32_t declared) {
  char text[32];
  // Declared over actual, so above 1 is too fast: 8000 Hz samples declared as 11025 Hz give
  // "1.38".
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(declared) / actual);
  return text;
}

void CheckFormat(const HeaderInfo& h, std::vector<std::string>& faults) {
  // Without a fmt chunk the fields tested below mean nothing, so this is the only early return.
  // The other tests are independent: a 16-bit stereo file gets a line for each.
  if (!h.hasFormat) {
    faults.push_back(
        "no usable fmt chunk: the AIFF would take its bytes as 8-bit mono samples "
        "without knowing what they are");
    return;
  }
  if (h.formatTag != 1) {
    faults.push_back(WaveFormatName(h.formatTag) +
                     " samples, not PCM: the AIFF would hold their bytes as 8-bit PCM (noise)");
  }
  if (h.bitsPerSample != 8) {
    faults.push_back(Num(h.bitsPerSample) +
                     "-bit samples: the AIFF would declare 8 bits and play each byte as a "
                     "sample (noise)");
  }
  if (h.channels != 1) {
    faults.push_back(Num(h.channels) +
                     " channels: the AIFF would declare one and play their samples one after "
                     "another, " +
                     Num(h.channels) + " times as long");
  }
  // The declared rate comes from the header's fixed place, whatever the fmt chunk says.
  const uint32_t declared = AIFFDeclaredRate(h.canonicalRate);
  // A rate of 0 is reported without a speed, which would need a division by it.
  if (h.sampleRate != declared) {
    faults.push_back(
        "rate " + Num(h.sampleRate) + " Hz: the AIFF would declare " + Num(declared) + " Hz" +
        (h.sampleRate == 0 ? ""
                           : " and play at " + Speed(h.sampleRate, declared) + " times the speed"));
  }
}

void CheckLayout(const HeaderInfo& h, bool moreThanRead, std::vector<std::string>& faults) {
  const uint64_t announced = h.canonicalDataSize;
  // This test and the three after it each return, because the size comparisons further down hold
  // only when the samples start right after a plain header.
  if (!h.hasData) {
    faults.push_back("no data chunk" +
                     std::string(HasProblem(h, Problem::kChunksNotRead) ? " near the start" : "") +
                     ": the AIFF would take every byte after byte " + Num(kWaveHeaderBytes) +
                     " as a sample, and announce " + Num(announced) + " frames from " +
                     SizeField());
    return;
  }
  // Samples at byte 80 would put 80 - 44 = 36 header bytes in front of the sound.
  if (h.dataOffset > kWaveHeaderBytes) {
    const std::string extra = ExtraHeaderParts(h);
    faults.push_back("the header is " + Num(h.dataOffset) + " bytes, not " + Num(kWaveHeaderBytes) +
                     (extra.empty() ? "" : " (" + extra + " before the data)") +
                     ": the AIFF would announce " + Num(announced) + " frames from " + SizeField() +
                     " and begin with " + Num(h.dataOffset - kWaveHeaderBytes) +
                     " header bytes as samples");
    return;
  }
  if (h.dataOffset < kWaveHeaderBytes) {
    faults.push_back("the samples start at byte " + Num(h.dataOffset) + ", not " +
                     Num(kWaveHeaderBytes) + ": the AIFF would lose the first " +
                     Num(kWaveHeaderBytes - h.dataOffset) + " and announce " + Num(announced) +
                     " frames from " + SizeField());
    return;
  }
  // Reached only when the samples start at exactly the expected byte, so what is left to doubt is
  // the chunks before them.
  if (!CanonicalLayout(h)) {
    faults.push_back(
        "the header's chunks are not a plain fmt chunk and then the data: the AIFF "
        "would take its rate and its frames from bytes that hold something else");
    return;
  }
  // Unsigned, so a file shorter than the header would wrap; PlanConversion checks the length
  // before asking for faults. For the pad byte: 101 announced and 102 following is fine, while 100
  // announced and 101 following is one byte too many.
  const uint64_t following = h.fileLength - kWaveHeaderBytes;
  // An odd data chunk's pad byte, the last in the file, becomes the pad
  // byte that an AIFF file needs after its odd SSND chunk: the result is right.
  const bool padOnly = following == announced + 1 && (announced & 1u) != 0;
  // Tested first because the count of following bytes is then only a lower bound, and comparing it
  // with the announced size would mislead.
  if (moreThanRead) {
    faults.push_back("more than " + Num(following) +
                     " bytes follow the header: more than an AIFF header can count");
  } else if (following > announced && !padOnly) {
    const std::string trailing = TrailingChunks(h);
    faults.push_back("the data size says " + Num(announced) + " bytes, but " + Num(following) +
                     " follow the header" +
                     (trailing.empty() ? "" : " (" + trailing + " after the data)") +
                     ": the AIFF would announce " + Num(announced) + " frames and hold " +
                     Num(following - announced) + " more " +
                     (following - announced == 1 ? "byte" : "bytes") + " as samples");
  } else if (following < announced) {
    faults.push_back("the data size says " + Num(announced) + " bytes, but only " + Num(following) +
                     " follow the header: the AIFF would announce " + Num(announced) +
                     " frames and hold " + Num(following));
  }
  // Not part of the chain above, so both can be reported: a size field of 4294967295 in a short
  // file gives the "but only" line and this one.
  if (announced > kAIFFMaxSampleBytes) {
    faults.push_back("the data size " + Num(announced) +
                     " is more than an AIFF header can count (" + Num(kAIFFMaxSampleBytes) +
                     " bytes): its sizes would wrap around");
  }
}

}  // namespace

std::vector<std::string> ConversionFaults(const HeaderInfo& h, bool moreThanRead) {
  std::vector<std::string> faults;
  if (h.kind != FileKind::kWave) {
    const std::string what = h.kind == FileKind::kAiff ? "an AIFF file, not a WAV file"
                             : h.containerId.empty()
                                 ? "not a WAV file"
                                 : "not a WAV file (it starts with " + Quoted(h.containerId) + ")";
    faults.push_back(what + ": the AIFF would take its bytes after byte " + Num(kWaveHeaderBytes) +
                     " as 8-bit samples");
    return faults;
  }
  CheckFormat(h, faults);
  CheckLayout(h, moreThanRead, faults);
  return faults;
}

}  // namespace zaiff
