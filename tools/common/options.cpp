// SPDX-License-Identifier: MIT
#include "options.h"

#include <cstdio>
#include <cstring>
#include <utility>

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

// The arguments as getopt_long takes them, after the command's name. It
// reorders the pointers, never the strings they point to, so nothing is
// copied (a batch may name many thousands of files).
std::vector<char*> ArgvOf(std::string& name, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(&name[0]);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Hands each option to handler; -1 when the command is to run, with the
// operands left in argv from optind on, else the status to exit with.
int ParseOptions(const CommandSpec& syntax, std::vector<char*>& argv,
                 const OptionHandler& handler) {
  const int argc = static_cast<int>(argv.size()) - 1;
  // A leading ':' makes a missing value its own answer, told apart from an unknown option.
  const std::string shortOptions = std::string(":h") + syntax.shortOptions;
  const std::vector<struct option> options = WithHelp(syntax.longOptions);
  opterr = 0;
  optind = 0;  // glibc: start afresh
  for (;;) {
    const int c = getopt_long(argc, argv.data(), shortOptions.c_str(), options.data(), nullptr);
    if (c == -1) return -1;
    if (c == 'h') {
      PrintCommandHelp(syntax);
      return kExitOk;
    }
    if (c == '?') return CommandUsageError(syntax, UnknownOption(options, argv.data()));
    if (c == ':')
      return CommandUsageError(syntax, Spelling(argv.data(), optopt) + " needs a value");
    const int status = handler(c, optarg);
    if (status != 0) return status;
  }
}

// Moves the operands that argv[optind..] points at to the front of args, in
// their order, and drops the rest; false (args untouched) when one of them
// is not found. getopt_long moves the operands behind the options but keeps
// their order, so one walk over args finds them all.
bool KeepOperands(std::vector<std::string>& args, const std::vector<char*>& argv) {
  const size_t first = static_cast<size_t>(optind), end = argv.size() - 1;
  size_t at = 0;
  for (size_t i = first; i < end; ++i, ++at) {
    while (at < args.size() && args[at].c_str() != argv[i]) ++at;
    if (at == args.size()) return false;
  }
  at = 0;
  size_t kept = 0;
  for (size_t i = first; i < end; ++i, ++at, ++kept) {
    while (args[at].c_str() != argv[i]) ++at;
    if (kept != at) args[kept] = std::move(args[at]);
  }
  args.resize(kept);
  return true;
}

}  // namespace

ParsedCommand ParseCommand(const CommandSpec& syntax, const std::vector<std::string>& args,
                           const OptionHandler& handler) {
  ParsedCommand parsed;
  std::string name = std::string("zorvane-aiff ") + syntax.name;
  std::vector<char*> argv = ArgvOf(name, args);
  parsed.status = ParseOptions(syntax, argv, handler);
  if (parsed.status < 0) parsed.operands.assign(argv.begin() + optind, argv.end() - 1);
  return parsed;
}

ParsedCommand ParseCommand(const CommandSpec& syntax, std::vector<std::string>&& args,
                           const OptionHandler& handler) {
  ParsedCommand parsed;
  std::string name = std::string("zorvane-aiff ") + syntax.name;
  std::vector<char*> argv = ArgvOf(name, args);
  parsed.status = ParseOptions(syntax, argv, handler);
  if (parsed.status >= 0) return parsed;
  if (KeepOperands(args, argv)) {
    parsed.operands = std::move(args);
  } else {
    parsed.operands.assign(argv.begin() + optind, argv.end() - 1);
  }
  return parsed;
}

}  // namespace zaiff
