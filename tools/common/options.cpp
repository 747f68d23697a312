// SPDX-License-Identifier: MIT
#include "options.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "cli_common.h"
#include "quoted_name.h"

namespace zaiff {
namespace {

std::vector<struct option> WithHelp(const struct option* options) {
  std::vector<struct option> all;
  for (const struct option* o = options; o && o->name; ++o) all.push_back(*o);
  all.push_back({"help", no_argument, nullptr, 'h'});
  all.push_back({nullptr, 0, nullptr, 0});
  return all;
}

const struct option* LongOption(const std::vector<struct option>& options, int value) {
  for (const struct option& o : options) {
    if (o.name && o.val == value) return &o;
  }
  return nullptr;
}

// How the user spelled the option getopt stopped at: a long option as typed
// (without its "=VALUE"), a short one as "-c". getopt has always moved past
// a long option's word, but not past a short option inside a bundle.
std::string Spelling(char** argv, int value) {
  const std::string word = optind > 0 ? argv[optind - 1] : "";
  if (word.compare(0, 2, "--") == 0) return word.substr(0, word.find('='));
  return std::string("-") + static_cast<char>(value);
}

std::string UnknownOption(const std::vector<struct option>& options, char** argv) {
  if (optopt != 0) {
    // getopt names a known option here only when it was given a value it does not take.
    const struct option* known = LongOption(options, optopt);
    const std::string word = argv[optind - 1];
    if (known && word.compare(0, 2, "--") == 0) {
      return "--" + std::string(known->name) + " takes no value";
    }
    return "unknown option " + QuotedName("-" + std::string(1, static_cast<char>(optopt)));
  }
  const std::string typed = Spelling(argv, 0);
  int matches = 0;
  for (const struct option& o : options) {
    if (o.name && std::strncmp(o.name, typed.c_str() + 2, typed.size() - 2) == 0) ++matches;
  }
  return (matches > 1 ? "ambiguous option " : "unknown option ") + QuotedName(typed);
}

}  // namespace

void PrintCommandHelp(const CommandSpec& syntax) {
  std::fputs(syntax.usage, stdout);
  std::fputs(syntax.help, stdout);
}

int CommandUsageError(const CommandSpec& syntax, const std::string& reason) {
  FailText(std::string(syntax.name) + ": " + reason);
  std::fputs(syntax.usage, stderr);
  std::fprintf(stderr, "Try \"zorvane-aiff %s --help\" for more.\n", syntax.name);
  return kExitUsage;
}

namespace {

// Hands each option to handler; -1 when the command is to run, with the
// operands left in argv from optind on, else the status to exit with.
// getopt_long reorders the pointers in argv, never the strings they point
// to, so nothing is copied.
int ParseOptions(const CommandSpec& syntax, int argc, char** argv, const OptionHandler& handler) {
  // A leading ':' makes a missing value its own answer, told apart from an unknown option.
  const std::string shortOptions = std::string(":h") + syntax.shortOptions;
  const std::vector<struct option> options = WithHelp(syntax.longOptions);
  opterr = 0;
  optind = 0;  // glibc: start afresh
  for (;;) {
    const int c = getopt_long(argc, argv, shortOptions.c_str(), options.data(), nullptr);
    if (c == -1) return -1;
    if (c == 'h') {
      PrintCommandHelp(syntax);
      return kExitOk;
    }
    if (c == '?') return CommandUsageError(syntax, UnknownOption(options, argv));
    if (c == ':') return CommandUsageError(syntax, Spelling(argv, optopt) + " needs a value");
    const int status = handler(c, optarg);
    if (status != 0) return status;
  }
}

}  // namespace

ParsedCommand ParseCommand(const CommandSpec& syntax, int argc, char** argv,
                           const OptionHandler& handler) {
  ParsedCommand parsed;
  parsed.status = ParseOptions(syntax, argc, argv, handler);
  if (parsed.status < 0) parsed.operands = Args(argv + optind, static_cast<size_t>(argc - optind));
  return parsed;
}

}  // namespace zaiff
