// SPDX-License-Identifier: MIT
#include "destination_keys.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zaiff {
namespace convert {
namespace {

// Where a dangling symbolic link leads: the name a file made through it
// gets once its target exists, as a file of the batch may make it.
std::string DanglingTarget(std::string path) {
  char target[PATH_MAX];
  for (int hop = 0; hop < 40; ++hop) {
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) break;
    target[n] = '\0';
    path = target[0] == '/' ? std::string(target) : DirectoryOf(path) + "/" + target;
  }
  return path;
}

// The name a conversion through the symbolic link at path replaces or
// creates: its target, whether or not that exists yet.
std::string LinkTarget(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? std::string(resolved) : DanglingTarget(path);
}

std::string DirectoryIdentity(const std::string& directory) {
  struct stat st;
  if (stat(directory.c_str(), &st) != 0) return "path " + directory;
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

}  // namespace

std::string_view OutputStem(std::string_view source) {
  const size_t slash = source.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? source : source.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return name;
}

std::string OutputPath(const std::string& directory, std::string_view source) {
  const bool needsSlash = !directory.empty() && directory.back() != '/';
  std::string path = directory;
  if (needsSlash) path += '/';
  path += OutputStem(source);
  path += kOutputExtension;
  return path;
}

// Below 0, 0 or above as a comes before b, is b, or comes after. Most names
// differ within their heads, which are compared in one go.
int Compare(const DestinationKey& a, const DestinationKey& b) {
  if (a.elsewhere != b.elsewhere) return a.elsewhere ? 1 : -1;
  const size_t heads = std::min(a.head.size(), b.head.size());
  if (const int c = heads == 0 ? 0 : std::memcmp(a.head.data(), b.head.data(), heads)) return c;
  const size_t common = std::min(a.Size(), b.Size());
  for (size_t i = heads; i < common; ++i) {
    if (a.At(i) != b.At(i))
      return static_cast<unsigned char>(a.At(i)) < static_cast<unsigned char>(b.At(i)) ? -1 : 1;
  }
  return a.Size() < b.Size() ? -1 : a.Size() > b.Size() ? 1 : 0;
}

DestinationKeys::DestinationKeys(const std::string& directory, const Args& sources)
    : directory_(directory), sources_(sources), identity_(DirectoryIdentity(directory)) {}

bool DestinationKeys::Resolve(size_t i) {
  const std::string path = OutputPath(directory_, sources_[i]);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno != ENOENT;
  if (!S_ISLNK(st.st_mode)) return true;  // its own name in the batch's directory
  const std::string name = LinkTarget(path);
  const std::string in = DirectoryOf(name);
  const std::string inIdentity = in == DirectoryOf(path) ? identity_ : DirectoryIdentity(in);
  const bool batch = inIdentity == identity_;
  resolved_[i] = {!batch, batch ? NameOf(name) : inIdentity + "/" + NameOf(name)};
  return true;
}

KeyPlace DestinationKeys::PlaceOf(size_t i) const {
  if (!resolved_.empty() && resolved_.count(i) != 0) return {0, KeyPlace::kLinked};
  const char* source = sources_[i];
  const std::string_view stem = OutputStem(source);
  return {static_cast<uint32_t>(stem.data() - source), static_cast<uint32_t>(stem.size())};
}

DestinationKey DestinationKeys::Of(size_t i, KeyPlace place) const {
  if (place.size != KeyPlace::kLinked) {
    return {false, std::string_view(sources_[i] + place.start, place.size), kOutputExtension};
  }
  const auto& [elsewhere, name] = resolved_.at(i);
  return {elsewhere, name, {}};
}

}  // namespace convert
}  // namespace zaiff
