// SPDX-License-Identifier: MIT
// File handles on Windows.
//
// How it works: paths are wchar_t strings already, so they go to CreateFileW
// exactly as the caller gave them; the system decides what a name means
// (drive letters, UNC paths, device names such as NUL). Handles are the
// system's HANDLEs carried in an intptr_t, and INVALID_HANDLE_VALUE is the
// layer's kNoFile. Files are shared for reading and writing while open, as
// the C runtime's streams share them, so a recording can be looked at while
// it grows.
//
// Two names mean the same file when the volume serial number and the file
// index of GetFileInformationByHandle agree; devices have no such identity
// and never match.
//
// A replacing write creates ".NAME.PID-N.tmp" beside the destination with
// CREATE_NEW (so concurrent conversions never share one; N is a number no
// other write of the process has used) and, once the stream is closed,
// moves it over the destination with MoveFileExW and
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, which replaces the
// file in one step on the same volume. A destination that is a symbolic link
// is resolved first, so the file it points to is replaced and the link kept.
// An existing file is first opened for writing and closed again: the move
// would replace a read-only file that opening it could not.
// Anything that is not a file on disk (a character device, a pipe) is
// written in place and never moved or deleted. Only the name given is
// replaced: other hard links keep the old content.
//
// A recording opens its file without sharing writes, so the check that the
// destination can be opened for writing fails with ERROR_SHARING_VIOLATION
// while one runs, and the destination is reported busy.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <memory>
#include <new>
#include <string>

#include "io/file_os.h"
#include "io/temp_name.h"

static_assert(sizeof(AIFFWChar) == sizeof(WCHAR), "paths are the system's wide strings");

namespace zaiff {

struct OsReplacement {
  std::wstring tempPath;
  std::wstring finalPath;
};

namespace {

// ReadFile and WriteFile take a DWORD count; larger transfers go in pieces
// that the stream layer's loops already handle.
constexpr size_t kMaxTransfer = 1u << 30;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE AsHandle(intptr_t file) {
  return reinterpret_cast<HANDLE>(file);
}

intptr_t Open(const wchar_t* path, DWORD access, DWORD disposition) {
  HANDLE h = CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  return reinterpret_cast<intptr_t>(h);  // INVALID_HANDLE_VALUE is kNoFile
}

// Opens path for querying only: no access to its data, following links.
HANDLE OpenForQuery(const wchar_t* path) {
  return CreateFileW(path, 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                     nullptr);
}

bool SameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// What is at a destination path, as far as replacing it is concerned. kFile
// also stands for a free name, and for one that cannot be looked at: the
// creation beside it and the move over it find out what is wrong.
enum class Target { kFile, kLink, kDirectory, kOther };

Target Classify(const wchar_t* path) {
  const DWORD attributes = GetFileAttributesW(path);
  HANDLE h = OpenForQuery(path);
  if (h == INVALID_HANDLE_VALUE) return Target::kFile;
  const DWORD type = GetFileType(h);
  CloseHandle(h);
  if (type != FILE_TYPE_DISK) return Target::kOther;
  if (attributes == INVALID_FILE_ATTRIBUTES) return Target::kOther;  // a device name
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Target::kDirectory;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return Target::kLink;
  return Target::kFile;
}

// Moving a file over another needs only the right to change the directory,
// so a read-only file, or one the caller may not write, is refused here as
// opening it for writing would refuse it. A free name is writable.
bool Writable(const wchar_t* path) {
  const DWORD attributes = GetFileAttributesW(path);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  HANDLE h = CreateFileW(path, GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return true;
  }
  const DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// The full name of the file a link leads to; empty when it cannot be found.
std::wstring ResolveLink(const wchar_t* path) {
  std::wstring resolved;
  HANDLE h = OpenForQuery(path);
  if (h == INVALID_HANDLE_VALUE) return resolved;
  const DWORD needed = GetFinalPathNameByHandleW(h, nullptr, 0, FILE_NAME_NORMALIZED);
  if (needed > 0) {
    resolved.resize(needed);
    const DWORD written = GetFinalPathNameByHandleW(h, &resolved[0], needed, FILE_NAME_NORMALIZED);
    resolved.resize(written < needed ? written : 0);
  }
  CloseHandle(h);
  return resolved;
}

std::wstring TempNameBeside(const std::wstring& target, unsigned long serial) {
  const size_t cut = target.find_last_of(L"\\/:");
  const std::wstring dir = cut == std::wstring::npos ? std::wstring() : target.substr(0, cut + 1);
  const std::wstring base = cut == std::wstring::npos ? target : target.substr(cut + 1);
  return dir + L"." + base + TempNameSuffix<std::wstring>(GetCurrentProcessId(), serial);
}

void DeleteKeepingError(const std::wstring& path) {
  const DWORD saved = GetLastError();
  DeleteFileW(path.c_str());
  SetLastError(saved);
}

// True when path names the file that file has open.
bool IsFileOf(intptr_t file, const AIFFWChar* path) {
  BY_HANDLE_FILE_INFORMATION open, named;
  if (!GetFileInformationByHandle(AsHandle(file), &open)) return false;
  HANDLE h = OpenForQuery(path);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool known = GetFileInformationByHandle(h, &named) != 0;
  CloseHandle(h);
  return known && SameFile(open, named);
}

}  // namespace

intptr_t OsOpenRead(const AIFFWChar* path, int64_t* length) {
  const intptr_t file = Open(path, GENERIC_READ, OPEN_EXISTING);
  *length = file == kNoFile ? -1 : OsFileSize(file);
  return file;
}

intptr_t OsOpenWrite(const AIFFWChar* path) {
  return Open(path, GENERIC_WRITE, CREATE_ALWAYS);
}

ptrdiff_t OsRead(intptr_t file, void* data, size_t bytes) {
  DWORD done = 0;
  const DWORD want = static_cast<DWORD>(bytes < kMaxTransfer ? bytes : kMaxTransfer);
  if (ReadFile(AsHandle(file), data, want, &done, nullptr)) return static_cast<ptrdiff_t>(done);
  // A pipe whose writer has gone is at its end, not broken.
  return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
}

ptrdiff_t OsReadAt(intptr_t file, void* data, size_t bytes, int64_t offset) {
  DWORD done = 0;
  const DWORD want = static_cast<DWORD>(bytes < kMaxTransfer ? bytes : kMaxTransfer);
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  if (ReadFile(AsHandle(file), data, want, &done, &at)) return static_cast<ptrdiff_t>(done);
  return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
}

ptrdiff_t OsWrite(intptr_t file, const void* data, size_t bytes) {
  DWORD done = 0;
  const DWORD want = static_cast<DWORD>(bytes < kMaxTransfer ? bytes : kMaxTransfer);
  if (!WriteFile(AsHandle(file), data, want, &done, nullptr)) return -1;
  return static_cast<ptrdiff_t>(done);
}

int OsSeek(intptr_t file, int64_t offset) {
  LARGE_INTEGER to;
  to.QuadPart = offset;
  return SetFilePointerEx(AsHandle(file), to, nullptr, FILE_BEGIN) ? 0 : -1;
}

int OsTruncate(intptr_t file, int64_t length) {
  // SetEndOfFile cuts at the file pointer, so go there and come back.
  const HANDLE handle = AsHandle(file);
  LARGE_INTEGER zero, here, to;
  zero.QuadPart = 0;
  to.QuadPart = length;
  if (!SetFilePointerEx(handle, zero, &here, FILE_CURRENT)) return -1;
  const bool cut = SetFilePointerEx(handle, to, nullptr, FILE_BEGIN) && SetEndOfFile(handle);
  SetFilePointerEx(handle, here, nullptr, FILE_BEGIN);
  return cut ? 0 : -1;
}

int OsClose(intptr_t file) {
  return CloseHandle(AsHandle(file)) ? 0 : -1;
}

int OsLastError() {
  return static_cast<int>(GetLastError());
}

void OsSetLastError(int error) {
  SetLastError(static_cast<DWORD>(error));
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

namespace {

// A file held without shared writes, as a recording holds its file, is
// the only thing that fails its open or its replacement so.
bool HeldByAnother() {
  return GetLastError() == ERROR_SHARING_VIOLATION;
}

intptr_t OpenReplacing(const AIFFWChar* path, OsReplacement** replacement, intptr_t avoid) try {
  *replacement = nullptr;
  if (avoid != kNoFile && IsFileOf(avoid, path)) {
    SetLastError(OsErrorFor(OsCause::kInvalidArgument));
    return kNoFile;
  }
  const Target target = Classify(path);
  if (target == Target::kDirectory) {
    SetLastError(ERROR_ACCESS_DENIED);
    return kNoFile;
  }
  if (target == Target::kOther) return Open(path, GENERIC_WRITE, OPEN_EXISTING);
  if (!Writable(path)) return kNoFile;

  std::unique_ptr<OsReplacement> pending(new OsReplacement);
  pending->finalPath = target == Target::kLink ? ResolveLink(path) : std::wstring(path);
  if (pending->finalPath.empty()) return kNoFile;

  intptr_t file = kNoFile;
  const bool named = ClaimTempName([&](unsigned long serial) {
    pending->tempPath = TempNameBeside(pending->finalPath, serial);
    file = Open(pending->tempPath.c_str(), GENERIC_WRITE, CREATE_NEW);
    if (file != kNoFile) return NameClaim::kClaimed;
    return GetLastError() == ERROR_FILE_EXISTS ? NameClaim::kTaken : NameClaim::kFailed;
  });
  if (!named) return kNoFile;
  *replacement = pending.release();
  return file;
} catch (const std::bad_alloc&) {
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return kNoFile;  // nothing is open yet when a name cannot be built
}

}  // namespace

intptr_t OsOpenReplacing(const AIFFWChar* path, OsReplacement** replacement, intptr_t avoid,
                         bool* recorded) {
  const intptr_t file = OpenReplacing(path, replacement, avoid);
  *recorded = file == kNoFile && HeldByAnother();
  return file;
}

int OsFinishReplacing(OsReplacement* replacement, intptr_t file, bool keep, bool* recorded) {
  *recorded = false;
  std::unique_ptr<OsReplacement> r(replacement);
  const DWORD saved = GetLastError();
  bool ok = keep;
  if (!CloseHandle(AsHandle(file))) ok = false;
  if (ok && !MoveFileExW(r->tempPath.c_str(), r->finalPath.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    ok = false;
  if (!ok) {
    *recorded = keep && HeldByAnother();
    DeleteKeepingError(r->tempPath);
  }
  if (!keep) {
    SetLastError(saved);
    return 0;
  }
  return ok ? 0 : -1;
}

#if defined(ZAIFF_TEST_SEAMS)
void OsForceNamedReplacement(bool) {}  // the named file is the only kind here
#endif

}  // namespace zaiff
