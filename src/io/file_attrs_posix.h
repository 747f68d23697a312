// SPDX-License-Identifier: MIT
// What a replaced file's access ACL and user.* extended attributes were, so
// the file that replaces it can be given them, as cp -a and install do.
#ifndef ZAIFF_IO_FILE_ATTRS_POSIX_H
#define ZAIFF_IO_FILE_ATTRS_POSIX_H

#include <string>
#include <utility>
#include <vector>

namespace zaiff {

struct FileAttrs {
  bool hasAcl = false;
  std::string acl;  // the value of system.posix_acl_access, as the kernel gave it
  std::vector<std::pair<std::string, std::string>> user;  // user.* names and values
};

// Reads them from fd. A file system without extended attributes or ACLs
// gives none. Returns 0, or the cause when an ACL the file has cannot be
// read: the replacement could not keep access as restricted as it was.
// A user.* attribute that cannot be read is left out.
int ReadFileAttrs(int fd, FileAttrs* attrs);

// Gives them to fd, a new file that already has its final owner and is
// still to get its final mode. The ACL is set; where the old file had none,
// one the new file took from its directory's default ACL is taken away, so
// it grants no more than the old one did. Returns 0, or the cause when the
// ACL cannot be set or taken away. user.* attributes the file system will
// not take are left out.
int ApplyFileAttrs(int fd, const FileAttrs& attrs);

}  // namespace zaiff

#endif  // ZAIFF_IO_FILE_ATTRS_POSIX_H
