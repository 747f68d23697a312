// SPDX-License-Identifier: MIT
// The command line of zorvane-aiff: exit statuses, each command's usage and
// help, and options as getopt_long parses them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "cli_support.h"

namespace zaiff_cli_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using zaiff_test::ReadFileBytes;
using zaiff_test::WriteFileBytes;

struct UsageCase {
  std::vector<std::string> args;
  int exitCode;
  const char* stdoutHas;
  const char* stderrHas;
};

TEST_F(CliTool, ExitCodesAndUsage) {
  const UsageCase cases[] = {
      {{}, 2, "", "no command"},
      {{"frobnicate"}, 2, "", "unknown command \"frobnicate\""},
      {{"-V"}, 2, "", "unknown option -V"},
      {{"convert"}, 2, "", "usage: zorvane-aiff convert"},
      {{"convert", "a.wav"}, 2, "", "usage: zorvane-aiff convert"},
      {{"convert", "a.wav", "b.aiff", "c.aiff"}, 2, "", "usage: zorvane-aiff convert"},
      {{"convert", "a.wav", "-o"}, 2, "", "convert: -o needs a value"},
      {{"convert", "a.wav", "--output"}, 2, "", "convert: --output needs a value"},
      {{"convert", "-o", "dir"}, 2, "", "no source files"},
      {{"convert", "a.wav", "-o", "d1", "-o", "d2"}, 2, "", "-o given twice"},
      {{"convert", "--bogus", "a.wav", "b.aiff"}, 2, "", "convert: unknown option --bogus"},
      {{"convert", "-qx", "a.wav", "b.aiff"}, 2, "", "convert: unknown option -x"},
      {{"convert", "--quiet=yes", "a.wav", "b.aiff"}, 2, "", "--quiet takes no value"},
      {{"info"}, 2, "", "usage: zorvane-aiff info"},
      {{"info", "--bogus", "x"}, 2, "", "info: unknown option --bogus"},
      {{"info", "-j", "x"}, 2, "", "info: unknown option -j"},
      {{"convert", "-o", "/nonexistent/d", "a.wav"},
       1,
       "",
       "zorvane-aiff: output directory /nonexistent/d does not exist\n"},
      {{"repair"}, 2, "", "usage: zorvane-aiff repair"},
      {{"record"}, 2, "", "usage: zorvane-aiff record"},
      {{"record", "-l", "x.aiff"}, 2, "", "-l takes no OUT.aiff"},
      {{"--help"}, 0, "zorvane-aiff COMMAND --help", ""},
      {{"help"}, 0, "usage: zorvane-aiff convert", ""},
      {{"--version"}, 0, "zorvane-aiff 1.1.0\n", ""},
      {{"info", "/nonexistent/x.wav"}, 1, "", "/nonexistent/x.wav: cannot open"},
      {{"repair", "/nonexistent/x.aiff"}, 1, "", "/nonexistent/x.aiff: cannot open"},
  };
  for (const UsageCase& c : cases) {
    const CliResult run = Cli(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_THAT(run.out, HasSubstr(c.stdoutHas));
    EXPECT_THAT(run.err, HasSubstr(c.stderrHas));
    if (c.exitCode == 2) {
      EXPECT_THAT(run.err, HasSubstr("usage: zorvane-aiff"));
    } else {
      EXPECT_THAT(run.err, Not(HasSubstr("usage:")));
    }
    if (c.exitCode == 1) {
      EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
    }
  }
}

// A usage error shows the usage of its own command only.
TEST_F(CliTool, HelpAndUsagePerCommand) {
  const struct {
    const char* command;
    std::vector<const char*> helpHas;
  } commands[] = {
      {"convert", {"-o, --output=DIR", "-f, --force", "-n, --no-clobber", "-q, --quiet"}},
      {"info", {"--json"}},
      {"record",
       {"-D, --device=NAME", "-d, --seconds=N", "-l, --list-devices", "-n, --no-clobber"}},
      {"repair", {"-q, --quiet"}},
  };
  for (const auto& c : commands) {
    SCOPED_TRACE(c.command);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{c.command, "--help"}, {c.command, "-h"}, {"help", c.command}}) {
      const CliResult help = Cli(args);
      EXPECT_EQ(help.exitCode, 0);
      EXPECT_EQ(help.err, "");
      EXPECT_THAT(help.out, HasSubstr(std::string("usage: zorvane-aiff ") + c.command));
      EXPECT_THAT(help.out, HasSubstr("Examples:"));
      EXPECT_THAT(help.out, HasSubstr("Exit status:"));
      for (const char* option : c.helpHas) EXPECT_THAT(help.out, HasSubstr(option));
    }
    const CliResult wrong = Cli({c.command, "--no-such-option"});
    EXPECT_EQ(wrong.exitCode, 2);
    EXPECT_EQ(wrong.out, "");
    for (const char* other : {"convert", "info", "record", "repair"}) {
      const std::string usage = std::string("usage: zorvane-aiff ") + other;
      if (std::string(other) == c.command) {
        EXPECT_THAT(wrong.err, HasSubstr(usage));
      } else {
        EXPECT_THAT(wrong.err, Not(HasSubstr(usage)));
      }
    }
  }
}

// The tool's --help and the usage after an unknown command list each
// command's usage as that command's own --help shows it.
TEST_F(CliTool, ToolUsageIsEachCommands) {
  const std::string help = Cli({"--help"}).out;
  const std::string unknown = Cli({"frobnicate"}).err;
  for (const char* command : {"convert", "info", "record", "repair"}) {
    SCOPED_TRACE(command);
    const std::vector<std::string> own = Lines(Cli({command, "--help"}).out);
    ASSERT_THAT(own.at(0), StartsWith("usage: zorvane-aiff "));
    for (size_t i = 0; i < own.size() && !own[i].empty(); ++i) {
      // A usage too wide for one line goes on, indented, on the next.
      const size_t at = own[i].find("zorvane-aiff ");
      const std::string line = at == std::string::npos ? own[i] + "\n"
                                                       : " " + own[i].substr(at) + "\n";
      EXPECT_THAT(help, HasSubstr(line));
      EXPECT_THAT(unknown, HasSubstr(line));
    }
  }
}

// "--opt=value", bundled short options, options after operands, and "--".
TEST_F(CliTool, OptionsParseAsGetoptLongDoes) {
  ASSERT_TRUE(WriteFileBytes(Path("-h"), Wav{}.Build()));
  ASSERT_TRUE(WriteFileBytes(Path("a.wav"), Wav{}.Build()));
  ASSERT_TRUE(fs::create_directory(Path("out")));
  const Bytes expected = LibraryConversion(Path("a.wav"));

  // "--" ends the options: "-h" is a file's name, not a request for help.
  Launch dashedLaunch{{"convert", "--", "-h", Path("h.aiff")}};
  dashedLaunch.directory = Dir();
  const CliResult dashed = Cli(dashedLaunch);
  EXPECT_EQ(dashed.exitCode, 0) << dashed.err;
  EXPECT_THAT(dashed.out, Not(HasSubstr("usage:")));
  EXPECT_EQ(ReadFileBytes(Path("h.aiff")), expected);

  const CliResult equals = Cli({"convert", "--output=" + Path("out"), Path("a.wav")});
  EXPECT_EQ(equals.exitCode, 0) << equals.err;
  EXPECT_EQ(ReadFileBytes(Path("out/a.aiff")), expected);

  // Bundled: -q and -n, then -o with its value in the next word: the file
  // that exists is skipped, without a summary.
  ASSERT_TRUE(WriteFileBytes(Path("out/a.aiff"), Bytes{'o', 'l', 'd'}));
  const CliResult bundled = Cli({"convert", Path("a.wav"), "-qno", Path("out")});
  EXPECT_EQ(bundled.exitCode, 0);
  EXPECT_EQ(bundled.err, "");
  EXPECT_EQ(ReadFileBytes(Path("out/a.aiff")), (Bytes{'o', 'l', 'd'}));

  // Operands among the options and after "--", in a batch: each source
  // once, in its place, an option's value never taken for one.
  ASSERT_TRUE(WriteFileBytes(Path("b.wav"), With([](Wav& w) { w.samples = 77; }).Build()));
  fs::remove_all(Path("out"));
  ASSERT_TRUE(fs::create_directory(Path("out")));
  Launch mixedLaunch{{"convert", "a.wav", "-o", "out", "-j", "2", "b.wav", "--", "-h", "-q"}};
  mixedLaunch.directory = Dir();
  const CliResult mixed = Cli(mixedLaunch);
  EXPECT_EQ(mixed.exitCode, 1);
  EXPECT_EQ(mixed.err,
            "zorvane-aiff: -q: cannot open: No such file or directory\n"
            "zorvane-aiff: 3 converted, 0 refused, 1 failed\n");
  EXPECT_EQ(ReadFileBytes(Path("out/a.aiff")), expected);
  EXPECT_EQ(ReadFileBytes(Path("out/b.aiff")), LibraryConversion(Path("b.wav")));
  EXPECT_EQ(ReadFileBytes(Path("out/-h.aiff")), expected);
  EXPECT_EQ(Entries(Path("out")).size(), 3u);

  // The value glued to its short option.
  const CliResult glued = Cli({"record", "-d2", "-Dnull", Path("t.aiff")});
  EXPECT_EQ(glued.exitCode, 0) << glued.err;
  EXPECT_THAT(glued.err, HasSubstr(" whole second"));
  const CliResult longSeconds = Cli({"record", "--seconds=1", "--device=null", Path("u.aiff")});
  EXPECT_EQ(longSeconds.exitCode, 0) << longSeconds.err;
  EXPECT_TRUE(fs::exists(Path("u.aiff")));
}

// A name with control bytes or bytes that are not UTF-8 reaches the
// terminal in the shell's $'...' form, the same in every command's text, and
// that form pastes back into bash as the very name. Names of printable
// characters stay as they are.
TEST_F(CliTool, ControlBytesQuoted) {
  const struct {
    std::string name;    // in the scratch directory
    std::string quoted;  // as shown, without the directory
  } cases[] = {
      {"a\033[31mb", "$'a\\033[31mb"},    {"new\nline", "$'new\\nline"},
      {"it's\ta", "$'it\\'s\\ta"},        {"caf\351", "$'caf\\351"},
      {"c1\302\233x", "$'c1\\302\\233x"}, {"back\\slash\177", "$'back\\\\slash\\177"},
      {"plain caf\303\251 'q'", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    const std::string wav = Path(c.name + ".wav");
    const std::string aiff = Path(c.name + ".aiff");
    // How DIR/NAME + suffix is shown.
    auto shown = [&](const std::string& suffix) {
      if (c.quoted.empty()) return Dir() + "/" + c.name + suffix;
      return "$'" + Dir() + "/" + c.quoted.substr(2) + suffix + "'";
    };
    ASSERT_TRUE(WriteFileBytes(wav, Wav{}.Build()));
    ASSERT_TRUE(WriteFileBytes(aiff, Unfinished(11025)));

    const CliResult info = Cli({"info", wav, aiff});
    EXPECT_EQ(info.exitCode, 0) << info.err;
    EXPECT_THAT(info.out, HasSubstr("file: " + shown(".wav") + "\n"));
    EXPECT_THAT(info.out, HasSubstr("file: " + shown(".aiff") + "\n"));
    EXPECT_THAT(info.out, HasSubstr("run \"zorvane-aiff repair " + shown(".aiff") + "\""));

    const CliResult missing = Cli({"info", wav + "x"});
    EXPECT_EQ(missing.err,
              "zorvane-aiff: " + shown(".wavx") + ": cannot open: No such file or directory\n");

    const CliResult refused = Cli({"convert", "-n", wav, aiff});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_THAT(refused.err, StartsWith("zorvane-aiff: " + shown(".aiff") + ": "));
    EXPECT_EQ(Lines(refused.err).size(), 1u) << refused.err;

    // What a transcode did is said of the source, quoted as everywhere.
    const std::string wide = Path(c.name + "16.wav");
    ASSERT_TRUE(WriteFileBytes(wide, With([](Wav& w) { w.bits = 16; }).Build()));
    const CliResult transcoded = Cli({"convert", wide, Path(c.name + "16.aiff")});
    EXPECT_EQ(transcoded.exitCode, 0) << transcoded.err;
    EXPECT_THAT(transcoded.err, StartsWith("zorvane-aiff: " + shown("16.wav") + ": "));
    fs::remove(wide);
    fs::remove(Path(c.name + "16.aiff"));

    const CliResult repaired = Cli({"repair", aiff});
    EXPECT_EQ(repaired.exitCode, 0) << repaired.err;
    EXPECT_THAT(repaired.out, StartsWith(shown(".aiff") + ": repaired: 1 whole second"));

    // The quoted form names the file again in bash.
    if (!c.quoted.empty()) {
      const std::string form = shown(".wav");
      ASSERT_TRUE(WriteFileBytes(Path("shown.txt"), zaiff_test::Bytes(form.begin(), form.end())));
      EXPECT_EQ(ShellStatus("bash -c 'eval \"set -- $(cat shown.txt)\"; test -f \"$1\"'"), 0);
    }
    fs::remove(wav);
    fs::remove(aiff);
  }
  // Words that are no command or option, and record's status line and summary.
  EXPECT_THAT(Cli({"fr\033ob"}).err, HasSubstr("unknown command $'fr\\033ob'\n"));
  EXPECT_THAT(Cli({"convert", "--b\033d", "a", "b"}).err,
              HasSubstr("unknown option $'--b\\033d'\n"));
  const CliResult recorded = OnTerminal({"record", "-D", "null", "-d", "1", Path("r\033.aiff")});
  EXPECT_THAT(recorded.out, HasSubstr("recording $'" + Dir() + "/r\\033.aiff'"));
  EXPECT_THAT(recorded.out, HasSubstr("$'" + Dir() + "/r\\033.aiff': "));
  EXPECT_THAT(recorded.out, Not(HasSubstr("r\033.aiff")));
}

}  // namespace
}  // namespace zaiff_cli_test
