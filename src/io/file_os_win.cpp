// SPDX-License-Identifier: MIT
// File handles on Windows: thin wrappers over the system's calls.
//
// How it works: paths are wchar_t strings already, so they go to CreateFileW
// exactly as the caller gave them; the system decides what a name means
// (drive letters, UNC paths, device names such as NUL). Handles are the
// system's HANDLEs carried in an intptr_t, and INVALID_HANDLE_VALUE is the
// layer's kNoFile. Files are shared for reading and writing while open, as
// the C runtime's streams share them, so a recording can be looked at while
// it grows.
#include "io/file_os_win.h"

#include <cerrno>

#include "io/file_os.h"

static_assert(sizeof(AIFFWChar) == sizeof(WCHAR), "paths are the system's wide strings");

namespace zaiff {
namespace {

// ReadFile and WriteFile take a DWORD count; larger transfers go in pieces
// that the stream layer's loops already handle.
constexpr size_t kMaxTransfer = 1u << 30;

}  // namespace

HANDLE AsHandle(intptr_t file) {
  return reinterpret_cast<HANDLE>(file);
}

int Failure() {
  const DWORD error = GetLastError();
  return error != 0 ? static_cast<int>(error) : ERROR_IO_DEVICE;
}

intptr_t OpenWide(const wchar_t* path, DWORD access, DWORD disposition) {
  HANDLE h = CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  return reinterpret_cast<intptr_t>(h);  // INVALID_HANDLE_VALUE is kNoFile
}

bool IsWaitingDevice(intptr_t file) {
  const HANDLE handle = AsHandle(file);
  if (GetFileType(handle) != FILE_TYPE_CHAR) return false;
  // Both ask the device's driver only; neither needs access to its data.
  COMMTIMEOUTS timeouts;
  DWORD mode;
  return GetCommTimeouts(handle, &timeouts) || GetConsoleMode(handle, &mode);
}

// A file on disk, a pipe (taken as it comes) or a device that answers at
// once; a serial port or a console is closed again before it is read.
int OsOpenRead(const AIFFWChar* path, intptr_t* file, int64_t* length, FileIdentity* identity) {
  *file = OpenWide(path, GENERIC_READ, OPEN_EXISTING);
  *length = -1;
  *identity = FileIdentity{};
  if (*file == kNoFile) return Failure();
  if (IsWaitingDevice(*file)) {
    OsClose(*file);
    *file = kNoFile;
    return OsErrorFor(OsCause::kInvalidArgument);
  }
  *length = OsFileSize(*file);
  *identity = OsIdentify(*file);
  return 0;
}

int OsReadAt(intptr_t file, void* data, size_t bytes, int64_t offset, size_t* moved) {
  DWORD done = 0;
  const DWORD want = static_cast<DWORD>(bytes < kMaxTransfer ? bytes : kMaxTransfer);
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  *moved = 0;
  if (ReadFile(AsHandle(file), data, want, &done, &at)) {
    *moved = done;
    return 0;
  }
  return GetLastError() == ERROR_HANDLE_EOF ? 0 : Failure();
}

int OsRead(intptr_t file, void* data, size_t bytes, size_t* moved) {
  DWORD done = 0;
  const DWORD want = static_cast<DWORD>(bytes < kMaxTransfer ? bytes : kMaxTransfer);
  *moved = 0;
  if (ReadFile(AsHandle(file), data, want, &done, nullptr)) {
    *moved = done;
    return 0;
  }
  // A pipe whose writer has gone is at its end, not broken.
  return GetLastError() == ERROR_BROKEN_PIPE ? 0 : Failure();
}

int OsWrite(intptr_t file, const void* data, size_t bytes, size_t* moved) {
  DWORD done = 0;
  const DWORD want = static_cast<DWORD>(bytes < kMaxTransfer ? bytes : kMaxTransfer);
  *moved = 0;
  if (!WriteFile(AsHandle(file), data, want, &done, nullptr)) return Failure();
  *moved = done;
  return 0;
}

int OsSeek(intptr_t file, int64_t offset) {
  LARGE_INTEGER to;
  to.QuadPart = offset;
  return SetFilePointerEx(AsHandle(file), to, nullptr, FILE_BEGIN) ? 0 : Failure();
}

int OsTruncate(intptr_t file, int64_t length) {
  // SetEndOfFile cuts at the file pointer, so go there and come back.
  const HANDLE handle = AsHandle(file);
  LARGE_INTEGER zero, here, to;
  zero.QuadPart = 0;
  to.QuadPart = length;
  if (!SetFilePointerEx(handle, zero, &here, FILE_CURRENT)) return Failure();
  const bool cut = SetFilePointerEx(handle, to, nullptr, FILE_BEGIN) && SetEndOfFile(handle);
  const int cause = cut ? 0 : Failure();
  SetFilePointerEx(handle, here, nullptr, FILE_BEGIN);
  return cause;
}

int OsClose(intptr_t file) {
  return CloseHandle(AsHandle(file)) ? 0 : Failure();
}

void OsSetLastError(int error) {
  SetLastError(static_cast<DWORD>(error));
  // A busy file shows in errno too, as on POSIX.
  if (error == ERROR_BUSY || error == ERROR_SHARING_VIOLATION) errno = EBUSY;
}

int OsErrorFor(OsCause cause) {
  switch (cause) {
    case OsCause::kInvalidArgument:
      return ERROR_INVALID_PARAMETER;
    case OsCause::kNoData:
      return ERROR_HANDLE_EOF;
    case OsCause::kNoMemory:
      return ERROR_NOT_ENOUGH_MEMORY;
    case OsCause::kTooLarge:
      return ERROR_FILE_TOO_LARGE;
    case OsCause::kBusy:
      return ERROR_BUSY;
    case OsCause::kChanged:
      return ERROR_FILE_INVALID;
    case OsCause::kIo:
      break;
  }
  return ERROR_IO_DEVICE;
}

int64_t OsFileSize(intptr_t file) {
  LARGE_INTEGER size;
  const HANDLE handle = AsHandle(file);
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileSizeEx(handle, &size)) return -1;
  return size.QuadPart;
}

int64_t OsReserve(intptr_t, int64_t) {
  return 0;
}

}  // namespace zaiff
