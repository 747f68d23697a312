// SPDX-License-Identifier: MIT
// A destination that is written only if no other file takes its name first
// (--no-clobber): the conversion goes into a file of its own beside it, and
// that file is given the name at the end in one step that fails when the
// name exists by then, so of any number of writers exactly one wins.
//
// The file has no name until then where the file system allows (O_TMPFILE),
// so nothing is left if the process dies; elsewhere it is ".NAME.PID-N.tmp",
// a name the conversion signal handler removes.
#ifndef ZAIFF_TOOLS_EXCLUSIVE_OUTPUT_H
#define ZAIFF_TOOLS_EXCLUSIVE_OUTPUT_H

#include <string>

namespace zaiff {

class ExclusiveOutput {
 public:
  ExclusiveOutput() = default;
  // What was not published is removed.
  ~ExclusiveOutput();
  ExclusiveOutput(const ExclusiveOutput&) = delete;
  ExclusiveOutput& operator=(const ExclusiveOutput&) = delete;

  // Makes the file that will become destination, mode 0666 less the umask
  // as a plain open would make it. Returns 0 or an errno value.
  int Open(const std::string& destination);
  // The path the library is to write: the descriptor of that file.
  const std::string& libraryPath() const { return libraryPath_; }
  // Gives the file its name. Returns 0, EEXIST when the name was taken in
  // the meantime (the file is then dropped), or another errno value.
  int Publish();

 private:
  std::string destination_;
  std::string temporary_;  // empty for an unnamed file
  std::string libraryPath_;
  int fd_ = -1;
};

}  // namespace zaiff

#endif  // ZAIFF_TOOLS_EXCLUSIVE_OUTPUT_H
