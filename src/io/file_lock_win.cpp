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
  // FILE_READ_ATTRIBUTES, which no share mode weighs, lets OsCloseRemoving
  // tell the file it made by its handle.
  HANDLE h = CreateFileW(path, GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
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
  // The handle was opened without DELETE access (a reader that does not
  // share deletion could not open the recording otherwise), and its share
  // mode refuses deletion to any other while it is open. So the file is
  // opened again, once closed, for deletion alone, and removed by that
  // handle only when it is the file this handle made: one another writer
  // put under the name in between is theirs, and stays. A link planted
  // there is opened as itself, and is not the file either; a file that
  // cannot be told is left where it is.
  BY_HANDLE_FILE_INFORMATION made;
  const bool known = GetFileInformationByHandle(reinterpret_cast<HANDLE>(file), &made) != 0;
  const int closed = OsClose(file);
  if (!known) return closed;
  HANDLE again = CreateFileW(path, DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (again == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND ? closed : static_cast<int>(error);
  }
  BY_HANDLE_FILE_INFORMATION found;
  DWORD error = 0;
  if (GetFileInformationByHandle(again, &found) &&
      found.dwVolumeSerialNumber == made.dwVolumeSerialNumber &&
      found.nFileIndexHigh == made.nFileIndexHigh && found.nFileIndexLow == made.nFileIndexLow) {
    FILE_DISPOSITION_INFO removal = {};
    removal.DeleteFile = TRUE;
    if (!SetFileInformationByHandle(again, FileDispositionInfo, &removal, sizeof removal))
      error = GetLastError();
  }
  CloseHandle(again);
  return error != 0 ? static_cast<int>(error) : closed;
}

}  // namespace zaiff
