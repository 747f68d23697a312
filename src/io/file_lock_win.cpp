// SPDX-License-Identifier: MIT
// Locked files on Windows.
//
// How it works: CreateFileW with OPEN_ALWAYS opens the file or creates it,
// never truncating it, and says which it did (ERROR_ALREADY_EXISTS). The
// share mode is FILE_SHARE_READ alone: while the handle is open, every other
// open for writing, and every replacement, rename or deletion of the file,
// fails with ERROR_SHARING_VIOLATION; readers still get in. An open that
// finds someone else writing the file fails the same way, which is how a
// second recording is told that the file is busy. A name that opens
// anything but a file on disk is refused, as a FIFO or a device is on Linux.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "io/file_lock.h"
#include "io/file_os.h"

namespace zaiff {

int OsOpenLocked(const AIFFWChar* path, LockOutcome* outcome, intptr_t* file) {
  *outcome = LockOutcome{};
  HANDLE h = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  const DWORD error = GetLastError();
  *file = reinterpret_cast<intptr_t>(h);  // INVALID_HANDLE_VALUE is kNoFile
  if (h == INVALID_HANDLE_VALUE) {
    outcome->busy = error == ERROR_SHARING_VIOLATION;
    return error != 0 ? static_cast<int>(error) : ERROR_IO_DEVICE;
  }
  // Only a file on disk is recorded into. Anything else (a serial port such
  // as COM1 or AUX, whose read would wait for ever; NUL; a pipe) is closed
  // again at once, before a byte of it is read or written.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    *file = kNoFile;
    return OsErrorFor(OsCause::kInvalidArgument);
  }
  outcome->created = error != ERROR_ALREADY_EXISTS;
  return 0;
}

int OsCloseRemoving(intptr_t file, const AIFFWChar* path) {
  // The share mode refuses deletion while the handle is open.
  const int closed = OsClose(file);
  if (!DeleteFileW(path)) return static_cast<int>(GetLastError());
  return closed;
}

}  // namespace zaiff
