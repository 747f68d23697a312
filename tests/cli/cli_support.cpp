// SPDX-License-Identifier: MIT
#include "cli_support.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "zorvaneaiff.h"

#ifndef ZAIFF_CLI_PATH
#error "ZAIFF_CLI_PATH must name the zorvane-aiff binary"
#endif
#ifndef ZAIFF_CLI_FAULTS_PRELOAD
#error "ZAIFF_CLI_FAULTS_PRELOAD must name the fault-injection library"
#endif

namespace zaiff_cli_test {

// Runs the command-line tool for the tests, collects how it ended and what it printed, and builds
// and parses the WAV and AIFF bytes they work with. Start forks the tool and returns its pid,
// which must go to Finish; Finish waits, then reads the output files Start set up in the test's
// directory. Those files have fixed names, so runs in one directory must not overlap. OnTerminal
// does start, reading and wait in one call on a pseudo-terminal. The shell helpers run commands in
// that directory, with the tool's path in $CLI.
const char* const kCli = ZAIFF_CLI_PATH;
const char* const kFaultsPreload = ZAIFF_CLI_FAULTS_PRELOAD;

namespace {

void PutLE32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void PutLE16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<unsigned char>(v));
  b.push_back(static_cast<unsigned char>(v >> 8));
}
void PutId(Bytes& b, const char* id) {
  b.insert(b.end(), id, id + 4);
}

// The pointers lead into the strings of all, which must stay alive and unchanged until exec; the
// null at the end is what execv stops at.
std::vector<char*> Argv(std::vector<std::string>& all) {
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// In a child, before exec: only calls that are safe after fork. The
// binary gets the three standard streams and nothing else of the test's.
void PrepareChild(const std::vector<std::string>& env) {
  // putenv keeps the pointer instead of copying the text, so env must last until exec.
  for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
  close_range(3, ~0u, 0);
}

// Only one of the two fields is set; the other keeps its default.
CliResult Outcome(int status) {
  CliResult run;
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  return run;
}

}  // namespace

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A final newline adds no empty line: "a" and "a\n" both give one line, and empty text gives none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

Bytes Wav::Build() const {
  Bytes b;
  PutId(b, riff);
  // Filled in at the end, once the length of all chunks is known.
  PutLE32(b, 0);
  PutId(b, "WAVE");
  PutId(b, "fmt ");
  PutLE32(b, fmtSize);
  Bytes fmt;
  PutLE16(fmt, extensiblePcm ? 0xFFFE : tag);
  PutLE16(fmt, channels);
  PutLE32(fmt, rate);
  PutLE32(fmt, rate * channels * bits / 8);
  PutLE16(fmt, static_cast<uint16_t>(channels * bits / 8));
  PutLE16(fmt, bits);
  // The fields above take 16 bytes; a larger fmtSize pads with zeros and a smaller one cuts them,
  // so the chunk is as long as it declares.
  fmt.resize(fmtSize, 0);
  if (extensiblePcm) fmt[24] = 1;  // sub-format tag PCM
  b.insert(b.end(), fmt.begin(), fmt.end());
  if (listBeforeData) {
    PutId(b, "LIST");
    PutLE32(b, 12);
    PutId(b, "INFO");
    PutId(b, "ISFT");
    PutLE32(b, 0);
  }
  PutId(b, "data");
  // The declared size may differ from the bytes that follow: 100 samples with a delta of -10
  // declare 90, yet all 100 are written.
  PutLE32(b, static_cast<uint32_t>(static_cast<int64_t>(samples) + dataSizeDelta));
  const Bytes data = zaiff_test::Ramp(samples, 0x80);
  b.insert(b.end(), data.begin(), data.end());
  // trailing counts the chunk's own 8-byte header, so 20 gives 12 bytes of filler and anything
  // below 8 adds no chunk.
  if (trailing >= 8) {
    PutId(b, "junk");
    PutLE32(b, static_cast<uint32_t>(trailing - 8));
    b.resize(b.size() + trailing - 8, 0x11);
  }
  const uint32_t riffSize = static_cast<uint32_t>(b.size() - 8);
  for (int i = 0; i < 4; ++i)
    b[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(riffSize >> (8 * i));
  return b;
}

Wav With(void (*change)(Wav&)) {
  Wav w;
  change(w);
  return w;
}

const Bytes kPlaceholder = zaiff_model::Placeholder();

Bytes Unfinished(size_t sampleBytes, uint8_t first) {
  Bytes b = kPlaceholder;
  const Bytes samples = zaiff_test::Ramp(sampleBytes, first);
  b.insert(b.end(), samples.begin(), samples.end());
  return b;
}

// The output goes through files, so that neither stream can fill a pipe and stall it.
pid_t CliTool::Start(const Launch& launch) {
  std::vector<std::string> all{kCli};
  all.insert(all.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv = Argv(all);
  const std::string in = launch.stdinPath.empty() ? "/dev/null" : launch.stdinPath;
  // With a stdoutPath of its own, the run leaves .stdout alone, so the out that Finish returns is
  // not this run's output.
  const std::string out = launch.stdoutPath.empty() ? Path(".stdout") : launch.stdoutPath;
  const std::string err = Path(".stderr");
  const int outFlags = O_WRONLY | O_CREAT | (launch.appendStdout ? O_APPEND : O_TRUNC);
  const pid_t pid = fork();
  if (pid == 0) {
    const int i = open(in.c_str(), O_RDONLY);
    const int o = open(out.c_str(), outFlags, 0600);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // _exit leaves the stdio buffers copied from the parent unflushed, so the test's output is not
    // printed twice; a failed setup shows as exit code 127.
    if (i < 0 || o < 0 || e < 0 || dup2(i, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(127);
    if (launch.stdinOffset != 0 && lseek(0, launch.stdinOffset, SEEK_SET) < 0) _exit(127);
    PrepareChild(launch.env);
    // Comes after the opens, so relative stream paths are resolved in the test's own directory,
    // while a relative tool path would be resolved in the new one.
    if (!launch.directory.empty() && chdir(launch.directory.c_str()) != 0) _exit(127);
    if (launch.inChild) launch.inChild();
    execv(argv[0], argv.data());
    _exit(127);
  }
  EXPECT_GT(pid, 0);
  return pid;
}

CliResult CliTool::Finish(pid_t pid, int timeoutSeconds) {
  int status = 0;
  pid_t done = 0;
  // Polls every 10 ms, so 5 seconds are 500 turns; done stays 0 while the child runs and is -1 if
  // waitpid fails.
  for (int i = 0;
       pid > 0 && i < timeoutSeconds * 100 && (done = waitpid(pid, &status, WNOHANG)) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (pid > 0 && done == 0) {
    ADD_FAILURE() << "zorvane-aiff still running after " << timeoutSeconds << " s; killed";
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  // After a timeout done is still 0, so the result is a default one and does not report the
  // SIGKILL.
  CliResult run = done == pid ? Outcome(status) : CliResult{};
  run.out = ReadText(Path(".stdout"));
  run.err = ReadText(Path(".stderr"));
  return run;
}

// Standard output and standard error both reach the terminal, so out holds the two mixed and err
// stays empty.
CliResult CliTool::OnTerminal(const std::vector<std::string>& args,
                              const std::vector<std::string>& env) {
  std::vector<std::string> all{kCli};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv = Argv(all);
  int terminal = -1;
  struct winsize size {};
  size.ws_col = 120;
  size.ws_row = 24;
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, &size);
  if (pid == 0) {
    PrepareChild(env);
    execv(argv[0], argv.data());
    _exit(127);
  }
  CliResult run;
  if (pid < 0) {
    ADD_FAILURE() << "forkpty: " << std::strerror(errno);
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char block[512];
  for (;;) {
    struct pollfd p = {terminal, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      const ssize_t n = read(terminal, block, sizeof block);
      if (n <= 0) break;  // EIO once the child has gone and the terminal is hung up
      run.out.append(block, static_cast<size_t>(n));
    } else if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "zorvane-aiff still running on the terminal; killed";
      kill(pid, SIGKILL);
      break;
    }
  }
  close(terminal);
  int status = 0;
  waitpid(pid, &status, 0);
  const CliResult outcome = Outcome(status);
  run.exitCode = outcome.exitCode;
  run.signal = outcome.signal;
  return run;
}

int CliTool::ShellStatus(const std::string& command) {
  const std::string full = "cd '" + Dir() + "' && export CLI='" + kCli + "' && " + command;
  const int status = std::system(full.c_str());
  // -1 means that the shell did not exit normally or could not be started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void CliTool::Shell(const std::string& command) {
  // A failed ASSERT leaves only this function; the calling test goes on.
  ASSERT_EQ(ShellStatus(command), 0) << command;
}

int CliTool::ShellOnSmallFileSystem(size_t bytes, const std::string& command) {
  // As root a mount namespace is enough; otherwise one with a user namespace.
  const std::string unshare = geteuid() == 0 ? "unshare -m" : "unshare -rm";
  if (ShellStatus(unshare + " true 2>/dev/null") != 0) return -1;
  if (ShellStatus("mkdir -p small small.after") != 0) return -1;
  // The mount goes away with its namespace, so the files are copied out from inside. The command
  // runs in a subshell, so its own exit cannot skip the copy, and its status is saved before cp
  // replaces it. The whole script sits in single quotes, so command must contain none; 99 is kept
  // for a failed mount.
  const std::string inside = "mount -t tmpfs -o size=" + std::to_string(bytes) +
                             " zaiff-small small || exit 99; (" + command +
                             "); status=$?; cp -a small/. small.after/; exit $status";
  const int status = ShellStatus(unshare + " sh -c '" + inside + "'");
  return status == 99 ? -1 : status;
}

Bytes CliTool::LibraryConversion(const std::string& source) {
  const std::string reference = Path(".reference.aiff");
  EXPECT_EQ(Wave2Aiff(zaiff_test::U16(source).c_str(), zaiff_test::U16(reference).c_str()),
            AIFF_OK);
  return zaiff_test::ReadFileBytes(reference);
}

namespace {

uint32_t Be32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

}  // namespace

// Accepts just one layout, mono 8-bit with a 54-byte header and nothing after the samples;
// anything else returns early without samples.
Aiff ReadAiff(const Bytes& b) {
  Aiff a;
  if (b.size() < 54) return a;
  const uint32_t frames = Be32(b, 22);
  // The sizes must agree with each other: 100 frames need 108 in SSND, 146 in FORM and a file of
  // 154 bytes.
  const bool form = std::memcmp(&b[0], "FORM", 4) == 0 && std::memcmp(&b[8], "AIFFCOMM", 8) == 0 &&
                    Be32(b, 16) == 18 && b[20] == 0 && b[21] == 1 && b[26] == 0 && b[27] == 8 &&
                    std::memcmp(&b[38], "SSND", 4) == 0 && Be32(b, 42) == frames + 8 &&
                    Be32(b, 46) == 0 && Be32(b, 50) == 0 && Be32(b, 4) == frames + 46 &&
                    b.size() == 54 + size_t{frames};
  if (!form) return a;
  // The rate is an 80-bit extended float with an exponent bias of 16383. For 11025 the exponent is
  // 13 and the mantissa 11025 shifted left by 50, which ldexp undoes with 13 - 63 = -50.
  const int exponent = ((b[28] & 0x7F) << 8 | b[29]) - 16383;
  uint64_t mantissa = 0;
  for (int i = 0; i < 8; ++i) mantissa = mantissa << 8 | b[30 + i];
  a.rate = std::ldexp(static_cast<double>(mantissa), exponent - 63);
  for (size_t i = 54; i < b.size(); ++i) a.samples.push_back(static_cast<int8_t>(b[i]));
  a.valid = true;
  return a;
}

}  // namespace zaiff_cli_test
