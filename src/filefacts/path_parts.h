// SPDX-License-Identifier: MIT
// How a POSIX path splits into its directory and its last name, by its
// spelling alone: no look-up, so the library and the tool, and a signal
// handler's preparation, agree on it without asking the file system.
#ifndef ZAIFF_FILEFACTS_PATH_PARTS_H
#define ZAIFF_FILEFACTS_PATH_PARTS_H

#include <string>

namespace zaiff {

// "dir" of "dir/name", "/" of "/name", "." of a bare "name".
inline std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace zaiff

#endif  // ZAIFF_FILEFACTS_PATH_PARTS_H
