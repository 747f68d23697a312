// SPDX-License-Identifier: MIT
#include "test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <sndfile.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace zaiff_test {

// Pairs up digits: high holds the first digit of a byte, or -1 when none is pending. "4F" sets
// high to 4, then pushes 4 << 4 | 15 = 0x4F. Spaces and newlines are skipped even between the two
// digits.
Bytes Hex(const std::string& hex) {
  Bytes out;
  int high = -1;
  for (char c : hex) {
    if (c == ' ' || c == '\n') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      ADD_FAILURE() << "not hex: " << hex;
      return {};
    }
    const int v = std::isdigit(static_cast<unsigned char>(c))
                      ? c - '0'
                      : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  // The unpaired last digit is dropped, but the complete bytes before it are still returned.
  if (high >= 0) ADD_FAILURE() << "odd number of hex digits: " << hex;
  return out;
}

namespace {

// Writes the low byte first: 0x2B11 in 2 bytes gives 11 2B. bytes may be at most 4, since a shift
// by 32 would be undefined.
void PutLE(Bytes* out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Byte by byte: GCC 12 takes an insert of four bytes into an empty vector
// for an overflow and warns (-Wstringop-overflow) in optimised builds.
void PutId(Bytes* out, const char* id) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(id[i]));
}

}  // namespace

Bytes WavBytes(uint32_t rate, uint32_t dataSize, const Bytes& data) {
  Bytes out;
  PutId(&out, "RIFF");
  // RIFF counts what follows its own size field: the 44 header bytes less 8, plus the data. It
  // uses dataSize rather than data.size(), so both size fields agree even when the data is cut
  // short.
  PutLE(&out, 36 + dataSize, 4);
  PutId(&out, "WAVE");
  PutId(&out, "fmt ");
  PutLE(&out, 16, 4);
  PutLE(&out, 1, 2);  // PCM
  PutLE(&out, 1, 2);  // mono
  PutLE(&out, rate, 4);
  PutLE(&out, rate, 4);  // bytes per second
  PutLE(&out, 1, 2);     // block alignment
  PutLE(&out, 8, 2);     // bits per sample
  PutId(&out, "data");
  PutLE(&out, dataSize, 4);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes Ramp(size_t count, uint8_t first) {
  Bytes out(count);
  // The cast keeps the low 8 bits: with first 0x41, index 191 gives 256, stored as 0.
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(first + i);
  return out;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bool WriteFileBytes(const std::string& path, const Bytes& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  // fwrite's buffer is declared non-null, and an empty vector's data() may be null.
  const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose comes first so that the file is closed even after a short write; its result counts
  // because buffered bytes may only fail when flushed here.
  return std::fclose(f) == 0 && ok;
}

Bytes ReadFileBytes(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    ADD_FAILURE() << "cannot open " << path;
    return {};
  }
  Bytes out;
  unsigned char block[4096];
  size_t n;
  while ((n = std::fread(block, 1, sizeof block, f)) > 0) out.insert(out.end(), block, block + n);
  std::fclose(f);
  return out;
}

bool Exists(const std::string& path) {
  struct stat st;
  // A link is not followed, so one that points nowhere still exists.
  return lstat(path.c_str(), &st) == 0;
}

// Expects well-formed UTF-8. The lead byte gives the number of continuation bytes, each adding 6
// bits. F0 9F 8E B5 gives 0x1F3B5; less 0x10000 that is 0xF3B5, split into D83C and DFB5.
std::u16string U16(const std::string& utf8) {
  std::u16string out;
  for (size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    const int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    uint32_t cp = extra == 0 ? b : b & (0x3F >> extra);
    for (int k = 1; k <= extra && i + k < utf8.size(); ++k)
      cp = cp << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += 1 + extra;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

int32_t Convert(const std::string& source, const std::string& destination) {
  return Wave2Aiff(U16(source).c_str(), U16(destination).c_str());
}

void PrintTo(const ChildOutcome& o, std::ostream* os) {
  if (!o.ran) {
    *os << "(the child did not report)";
    return;
  }
  *os << "result " << o.result << ", errno " << o.error << " (" << std::strerror(o.error) << ")";
}

bool ForceNamedReplacement(bool named) {
  setenv("ZAIFF_FAULT_NO_TMPFILE", named ? "1" : "0", 1);
  if (!named) return true;
  const int fd = open("/", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  // Saved at once, because close may overwrite errno.
  const int error = errno;
  if (fd >= 0) close(fd);
  // Just this error proves the refusal; an ordinary user may be denied a file in "/" for other
  // reasons.
  if (fd < 0 && error == EOPNOTSUPP) return true;
  ADD_FAILURE() << "unnamed files are not refused: is cli_faults_preload preloaded?";
  return false;
}

ChildOutcome InChild(const std::function<int32_t()>& call) {
  int channel[2];
  if (pipe(channel) != 0) return {};
  // Output still buffered at the fork would exist in both processes and could be printed twice.
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    const int32_t result = call();
    const int32_t message[2] = {result, errno};
    const ssize_t sent = write(channel[1], message, sizeof message);
    // _exit skips the exit handlers and static destructors that the child inherited from the test
    // program.
    _exit(sent == static_cast<ssize_t>(sizeof message) ? 0 : 1);
  }
  // While the parent held this end open, read would never see end of file if the child died
  // without reporting.
  close(channel[1]);
  ChildOutcome outcome;
  int32_t message[2];
  size_t got = 0;
  // A pipe may deliver the message in pieces, so reading goes on until all 8 bytes are in, the
  // pipe ends or an error comes. A failed fork skips the loop.
  while (child > 0 && got < sizeof message) {
    const ssize_t n =
        read(channel[0], reinterpret_cast<char*>(message) + got, sizeof message - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(channel[0]);
  int status = 0;
  // The child is reaped even when its message is incomplete.
  const bool exited = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                      WEXITSTATUS(status) == 0;
  if (exited && got == sizeof message) {
    outcome.ran = true;
    outcome.result = message[0];
    outcome.error = message[1];
  }
  return outcome;
}

bool BecomeUser(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
  // setuid comes last: once root is given up, the group calls would be refused.
  return setgroups(groups.size(), groups.empty() ? nullptr : groups.data()) == 0 &&
         setgid(gid) == 0 && setuid(uid) == 0;
}

void ScratchDir::SetUp() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zaiff-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern then holds the real name. On failure dir_ stays
  // empty and TearDown removes nothing.
  ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
  dir_ = pattern;
}

void ScratchDir::TearDown() {
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

std::vector<std::string> ScratchDir::Entries() const {
  return Entries(dir_);
}

std::vector<std::string> ScratchDir::Entries(const std::string& dir) const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  // directory_iterator promises no order, and tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

void ExpectSndfileReads(const std::string& path, int rate, const Bytes& unsignedSamples) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
  EXPECT_EQ(info.format, SF_FORMAT_AIFF | SF_FORMAT_PCM_S8) << std::hex << info.format;
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.samplerate, rate);
  EXPECT_EQ(info.frames, static_cast<sf_count_t>(unsignedSamples.size()));

  // libsndfile scales signed 8-bit samples to 16 bits by a shift of 8.
  std::vector<short> got(unsignedSamples.size() + 16);
  // The 16 spare places let a file with too many frames show up as a larger n.
  const sf_count_t n = sf_readf_short(file, got.data(), static_cast<sf_count_t>(got.size()));
  sf_close(file);
  ASSERT_EQ(n, static_cast<sf_count_t>(unsignedSamples.size()));
  for (size_t i = 0; i < unsignedSamples.size(); ++i) {
    // Byte 0 becomes -32768, 128 becomes 0 and 255 becomes 32512.
    const int expected = (static_cast<int>(unsignedSamples[i]) - 128) * 256;
    if (got[i] != expected) {
      ADD_FAILURE() << path << ": sample " << i << " is " << got[i] << ", expected " << expected;
      return;
    }
  }
}

}  // namespace zaiff_test
