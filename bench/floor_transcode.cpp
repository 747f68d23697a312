// SPDX-License-Identifier: MIT
// The transcode floor: the least a converter of any sound file to 8-bit
// mono AIFF does with the libraries the tool's module uses. libsndfile
// decodes in 4,096-frame blocks (WAV, FLAC, MP3 alike), the channels are
// averaged, libsoxr resamples at its high quality on one thread, each
// sample is rounded to 8 bits with no dither, and each block is one write
// into an unnamed file in the destination's folder, linked to its name once
// its header is written. One thread, no checks beyond the libraries' own:
// what bench/transcode.py measures the tool against.
//
//   zaiff_floor_transcode RATE SRC DST
#include <sndfile.h>
#include <soxr.h>
#include <stdlib.h>

#include <cmath>

#include "floor_steps.h"

namespace {

constexpr size_t kFrames = 4096;

// Rounds count samples (full scale 1.0) to unsigned 8 bits, clamped.
void Round(const float* in, size_t count, unsigned char* out) {
  for (size_t i = 0; i < count; ++i) {
    const float v = std::nearbyint(in[i] * 128.0f);
    out[i] = static_cast<unsigned char>((v > 127 ? 127 : v < -128 ? -128 : v) + 128);
  }
}

// The 8-bit samples written, counted.
struct Out {
  int fd;
  uint64_t samples = 0;
  unsigned char bytes[kFrames];
};

int Put(Out* out, const float* in, size_t count) {
  Round(in, count, out->bytes);
  if (floor_steps::WriteAll(out->fd, out->bytes, count) != 0) return -1;
  out->samples += count;
  return 0;
}

int Transcode(SNDFILE* in, const SF_INFO& info, soxr_t resampler, Out* out) {
  static float frames[kFrames * 8];
  float mono[kFrames], resampled[kFrames];
  const auto channels = static_cast<unsigned>(info.channels);
  for (bool end = false; !end;) {
    const sf_count_t n = sf_readf_float(in, frames, kFrames);
    end = n <= 0;
    for (sf_count_t i = 0; i < n; ++i) {
      float sum = 0;
      for (unsigned c = 0; c < channels; ++c) sum += frames[i * channels + c];
      mono[i] = sum / static_cast<float>(channels);
    }
    if (!resampler) {
      if (!end && Put(out, mono, static_cast<size_t>(n)) != 0) return -1;
      continue;
    }
    const float* from = end ? nullptr : mono;
    size_t left = end ? 0 : static_cast<size_t>(n);
    for (;;) {
      size_t used = 0, made = 0;
      if (soxr_process(resampler, from, left, &used, resampled, kFrames, &made)) return -1;
      if (Put(out, resampled, made) != 0) return -1;
      if (from) {
        from += used;
        left -= used;
        if (left == 0) break;
      } else if (made == 0) {
        break;
      }
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: zaiff_floor_transcode RATE SRC DST\n");
    return 2;
  }
  const auto rate = static_cast<uint32_t>(strtoul(argv[1], nullptr, 10));
  SF_INFO info = {};
  SNDFILE* in = sf_open(argv[2], SFM_READ, &info);
  if (!in || info.channels < 1 || info.channels > 8) {
    fprintf(stderr, "%s: %s\n", argv[2], sf_strerror(in));
    return 1;
  }
  soxr_t resampler = nullptr;
  if (static_cast<uint32_t>(info.samplerate) != rate) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    resampler = soxr_create(info.samplerate, rate, 1, nullptr, &io, &quality, &runtime);
    if (!resampler) return 1;
  }
  // The destination's folder and name.
  const char* slash = strrchr(argv[3], '/');
  char dir[4096];
  snprintf(dir, sizeof dir, "%.*s", slash ? static_cast<int>(slash - argv[3]) : 1,
           slash ? argv[3] : ".");
  Out out;
  out.fd = floor_steps::OpenUnnamed(AT_FDCWD, dir);
  if (out.fd < 0) return floor_steps::Fail("cannot create", dir);
  unsigned char header[zaiff::kAIFFHeaderBytes] = {};
  if (floor_steps::WriteAll(out.fd, header, sizeof header) != 0 ||
      Transcode(in, info, resampler, &out) != 0) {
    return floor_steps::Fail("cannot write", argv[3]);
  }
  const auto samples = static_cast<uint32_t>(out.samples);
  zaiff::AIFFWriteHeader(header, samples, samples, 8, rate);
  if (pwrite(out.fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
      floor_steps::Link(out.fd, AT_FDCWD, argv[3]) != 0) {
    return floor_steps::Fail("cannot write", argv[3]);
  }
  close(out.fd);
  sf_close(in);
  soxr_delete(resampler);
  return 0;
}
