// SPDX-License-Identifier: MIT
// The zorvane-aiff binary run as a user runs it, for the CLI's tests: with
// its own standard streams, environment and limits, on a pseudo-terminal,
// or from a shell; and the WAV files those tests feed it.
#ifndef ZAIFF_TESTS_CLI_SUPPORT_H
#define ZAIFF_TESTS_CLI_SUPPORT_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace zaiff_cli_test {

using zaiff_test::Bytes;

// The binary under test, and the library preloaded to inject file faults.
extern const char* const kCli;
extern const char* const kFaultsPreload;

struct CliResult {
  int exitCode = -1;  // -1: it did not exit (see signal)
  int signal = 0;     // the signal that ended it, if one did
  std::string out;
  std::string err;
};

struct Launch {
  explicit Launch(std::vector<std::string> arguments = {},
                  std::vector<std::string> environment = {})
      : args(std::move(arguments)), env(std::move(environment)) {}

  std::vector<std::string> args;  // after the binary's name
  std::vector<std::string> env;   // "NAME=value", on top of the test's environment
  std::string stdinPath;          // empty: /dev/null
  off_t stdinOffset = 0;
  std::string stdoutPath;  // empty: a file of the scratch directory, read into out
  bool appendStdout = false;
  std::string directory;          // to run in; empty: the test's own
  std::function<void()> inChild;  // runs in the child just before exec
};

std::string ReadText(const std::string& path);
std::vector<std::string> Lines(const std::string& text);

// A WAV file built field by field, so that each case can break one thing.
struct Wav {
  const char* riff = "RIFF";
  uint16_t tag = 1;
  uint16_t channels = 1;
  uint16_t bits = 8;
  uint32_t rate = 11025;
  uint32_t fmtSize = 16;  // more than 16 appends zero bytes to fmt
  bool extensiblePcm = false;
  bool listBeforeData = false;
  size_t samples = 1000;
  int64_t dataSizeDelta = 0;  // added to the true data size in the data chunk's field
  size_t trailing = 0;        // bytes of an extra chunk after the data

  Bytes Build() const;
};

Wav With(void (*change)(Wav&));

// An AIFF file of the library's fixed form, taken apart: every field that
// the form fixes is checked, and its rate and samples returned.
struct Aiff {
  bool valid = false;
  double rate = 0;
  std::vector<int> samples;  // signed
};
Aiff ReadAiff(const Bytes& bytes);

// The recorder's placeholder header, and an unfinished recording behind it.
extern const Bytes kPlaceholder;
Bytes Unfinished(size_t sampleBytes, uint8_t first = 3);

class CliTool : public zaiff_test::ScratchDir {
 protected:
  pid_t Start(const Launch& launch);
  pid_t Start(const std::vector<std::string>& args) { return Start(Launch{args}); }
  // Waits for the binary; one that does not end by itself is killed and fails the test.
  CliResult Finish(pid_t pid, int timeoutSeconds = 30);
  CliResult Cli(const Launch& launch) { return Finish(Start(launch)); }
  CliResult Cli(const std::vector<std::string>& args) { return Cli(Launch{args}); }

  // The binary on a pseudo-terminal (all three streams): what it showed there.
  CliResult OnTerminal(const std::vector<std::string>& args,
                       const std::vector<std::string>& env = {});

  // sh -c in the scratch directory, with $CLI naming the binary: its exit
  // status. Shell fails the test when that is not 0.
  int ShellStatus(const std::string& command);
  void Shell(const std::string& command);

  // Runs a shell command in a private mount namespace in which the scratch
  // directory's "small" is a tmpfs of the given size; what the command left
  // there is copied to "small.after". Returns its exit status, or -1 when
  // this machine cannot make such a namespace.
  int ShellOnSmallFileSystem(size_t bytes, const std::string& command);

  // What the library itself makes of source, for comparison with the tool's file.
  Bytes LibraryConversion(const std::string& source);
};

}  // namespace zaiff_cli_test

#endif  // ZAIFF_TESTS_CLI_SUPPORT_H
