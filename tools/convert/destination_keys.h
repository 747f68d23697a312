// SPDX-License-Identifier: MIT
// A batch's destination names: DIR/NAME.aiff from each source's name, and
// the key by which two destinations that are one file are found, however
// they are spelled.
#ifndef ZAIFF_TOOLS_CONVERT_DESTINATION_KEYS_H
#define ZAIFF_TOOLS_CONVERT_DESTINATION_KEYS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/cli_common.h"

namespace zaiff {
namespace convert {

// The stem of the output name: SRC.wav -> SRC, the last extension removed.
std::string_view OutputStem(std::string_view source);

constexpr std::string_view kOutputExtension = ".aiff";

// SRC.wav -> DIR/SRC.aiff.
std::string OutputPath(const std::string& directory, std::string_view source);

// What two destinations that are one file have in common, however they are
// spelled: the directory and the name in it that the conversion replaces.
// Hard links are not one file here, as each name is replaced on its own.
// A name in the batch's directory is held as its two parts (the output
// stem and ".aiff") or as the name a link leads to; a name elsewhere as the
// directory's device and inode and the name, with nothing in the batch's
// directory to be taken for it.
struct DestinationKey {
  bool elsewhere = false;
  std::string_view head, tail;

  char At(size_t i) const { return i < head.size() ? head[i] : tail[i - head.size()]; }
  size_t Size() const { return head.size() + tail.size(); }
};

// Below 0, 0 or above as a comes before b, is b, or comes after.
int Compare(const DestinationKey& a, const DestinationKey& b);

// Where a source's destination key lies, in 8 bytes, for a batch that sorts
// its sources by their keys: the output stem's place in the source's name,
// or kLinked for the name a link leads to, which DestinationKeys holds.
struct KeyPlace {
  uint32_t start = 0, size = 0;

  static constexpr uint32_t kLinked = UINT32_MAX;
};

// The keys of a batch's destinations, read from their sources' names; a
// destination the directory's listing did not show absent is looked up, and
// a link's key, the name it leads to, kept.
class DestinationKeys {
 public:
  DestinationKeys(const std::string& directory, const Args& sources);

  // Looks the destination of source i up: false when nothing is there,
  // which the conversion need not look up again.
  bool Resolve(size_t i);

  KeyPlace PlaceOf(size_t i) const;
  // The key of source i, whose place PlaceOf gave.
  DestinationKey Of(size_t i, KeyPlace place) const;

 private:
  const std::string& directory_;
  const Args& sources_;
  const std::string identity_;
  std::unordered_map<size_t, std::pair<bool, std::string>> resolved_;
};

}  // namespace convert
}  // namespace zaiff

#endif  // ZAIFF_TOOLS_CONVERT_DESTINATION_KEYS_H
