// SPDX-License-Identifier: MIT
// Copying a replaced file's access ACL and user.* attributes.
//
// The ACL is copied as the extended attribute the kernel keeps it in, so no
// ACL library is needed: its value means the same on the new file, which is
// on the same file system. When an ACL exists, the group bits of the mode
// are its mask; the caller sets the old mode after the ACL, which gives the
// new ACL the old mask again. Other namespaces (security.*, trusted.*) are
// the system's or the administrator's and are not copied.
#include "io/file_attrs_posix.h"

#include <errno.h>
#include <sys/xattr.h>

#include <cstring>
#include <new>

#include "io/file_os_posix.h"

namespace zaiff {
namespace {

constexpr char kAclName[] = "system.posix_acl_access";
constexpr char kUserPrefix[] = "user.";

bool NoneHere(int error) {
  return error == ENODATA || error == ENOTSUP || error == EOPNOTSUPP;
}

// The value of fd's attribute name into *value. Asks the size first and
// again while the value grows between the two calls. Returns 0 or the cause.
int ReadValue(int fd, const char* name, std::string* value) {
  for (;;) {
    const ssize_t size = fgetxattr(fd, name, nullptr, 0);
    if (size < 0) return Failure();
    value->resize(static_cast<size_t>(size));
    const ssize_t got = fgetxattr(fd, name, &(*value)[0], value->size());
    if (got >= 0 && static_cast<size_t>(got) <= value->size()) {
      value->resize(static_cast<size_t>(got));
      return 0;
    }
    if (got < 0 && errno != ERANGE) return Failure();
  }
}

// The names of fd's attributes, each followed by a zero byte.
int ReadNames(int fd, std::string* names) {
  for (;;) {
    const ssize_t size = flistxattr(fd, nullptr, 0);
    if (size < 0) return Failure();
    names->resize(static_cast<size_t>(size));
    const ssize_t got = flistxattr(fd, &(*names)[0], names->size());
    if (got >= 0 && static_cast<size_t>(got) <= names->size()) {
      names->resize(static_cast<size_t>(got));
      return 0;
    }
    if (got < 0 && errno != ERANGE) return Failure();
  }
}

void ReadUserAttrs(int fd, FileAttrs* attrs) {
  std::string names;
  if (ReadNames(fd, &names) != 0) return;
  for (size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
    const char* name = names.c_str() + at;
    std::string value;
    if (std::strncmp(name, kUserPrefix, sizeof kUserPrefix - 1) == 0 &&
        ReadValue(fd, name, &value) == 0)
      attrs->user.emplace_back(name, std::move(value));
  }
}

}  // namespace

int ReadFileAttrs(int fd, FileAttrs* attrs) try {
  const int cause = ReadValue(fd, kAclName, &attrs->acl);
  if (cause != 0 && !NoneHere(cause)) return cause;
  attrs->hasAcl = cause == 0;
  ReadUserAttrs(fd, attrs);
  return 0;
} catch (const std::bad_alloc&) {
  return ENOMEM;
}

int ApplyFileAttrs(int fd, const FileAttrs& attrs) {
  if (attrs.hasAcl) {
    if (fsetxattr(fd, kAclName, attrs.acl.data(), attrs.acl.size(), 0) != 0) return Failure();
  } else if (fremovexattr(fd, kAclName) != 0) {
    const int cause = Failure();
    if (!NoneHere(cause)) return cause;
  }
  for (const auto& attr : attrs.user)
    fsetxattr(fd, attr.first.c_str(), attr.second.data(), attr.second.size(), 0);
  return 0;
}

}  // namespace zaiff
