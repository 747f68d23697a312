// SPDX-License-Identifier: MIT
// Replacing a file on Windows: write beside, then move over.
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
#include <memory>
#include <new>
#include <string>

#include "filefacts/temp_name.h"
#include "io/file_os.h"
#include "io/file_os_win.h"
#include "io/temp_name_claim.h"

namespace zaiff {

struct OsReplacement {
  std::wstring tempPath;
  std::wstring finalPath;
  bool noClobber = false;  // moved only onto a free name
};

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens path for querying only: no access to its data, following links.
HANDLE OpenForQuery(const wchar_t* path) {
  return CreateFileW(path, 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                     nullptr);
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
int Writable(const wchar_t* path) {
  const DWORD attributes = GetFileAttributesW(path);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
    return ERROR_ACCESS_DENIED;
  HANDLE h = CreateFileW(path, GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return 0;
  }
  const int cause = Failure();
  return cause == ERROR_FILE_NOT_FOUND || cause == ERROR_PATH_NOT_FOUND ? 0 : cause;
}

// The full name of the file a link leads to, into *resolved.
int ResolveLink(const wchar_t* path, std::wstring* resolved) {
  HANDLE h = OpenForQuery(path);
  if (h == INVALID_HANDLE_VALUE) return Failure();
  int cause = 0;
  const DWORD needed = GetFinalPathNameByHandleW(h, nullptr, 0, FILE_NAME_NORMALIZED);
  if (needed == 0) {
    cause = Failure();
  } else {
    resolved->resize(needed);
    const DWORD written =
        GetFinalPathNameByHandleW(h, &(*resolved)[0], needed, FILE_NAME_NORMALIZED);
    if (written == 0 || written >= needed) cause = written == 0 ? Failure() : ERROR_INVALID_NAME;
    resolved->resize(cause == 0 ? written : 0);
  }
  CloseHandle(h);
  return cause;
}

std::wstring TempNameBeside(const std::wstring& target, unsigned long serial) {
  const size_t cut = target.find_last_of(L"\\/:");
  const std::wstring dir = cut == std::wstring::npos ? std::wstring() : target.substr(0, cut + 1);
  const std::wstring base = cut == std::wstring::npos ? target : target.substr(cut + 1);
  return dir + L"." + base + TempNameSuffix<std::wstring>(GetCurrentProcessId(), serial);
}

FileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return {info.dwVolumeSerialNumber,
          static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow, true};
}

// True when path names the source, the file avoid identifies.
bool IsFileOf(const FileIdentity& avoid, const AIFFWChar* path) {
  if (!avoid.known) return false;
  HANDLE h = OpenForQuery(path);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION named;
  const bool known = GetFileInformationByHandle(h, &named) != 0;
  CloseHandle(h);
  return known && SameFile(avoid, IdentityOf(named));
}

int OpenBeside(const std::wstring& finalPath, intptr_t* file, OsReplacement** replacement) {
  std::unique_ptr<OsReplacement> pending(new OsReplacement);
  pending->finalPath = finalPath;
  const int cause = ClaimTempName(ERROR_FILE_EXISTS, [&](unsigned long serial) {
    pending->tempPath = TempNameBeside(pending->finalPath, serial);
    *file = OpenWide(pending->tempPath.c_str(), GENERIC_WRITE, CREATE_NEW);
    return *file == kNoFile ? Failure() : 0;
  });
  if (cause != 0) return cause;
  *replacement = pending.release();
  return 0;
}

}  // namespace

// A file held without shared writes, as a recording holds its file, is the
// only thing that fails its open or its replacement with a sharing violation.
int OsOpenReplacing(const AIFFWChar* path, const FileIdentity& avoid, OsPlacement placement,
                    intptr_t* file, OsReplacement** replacement, bool* recorded) try {
  *file = kNoFile;
  *replacement = nullptr;
  *recorded = false;
  // A name to be taken only if free is neither looked at nor followed: the
  // move at the end refuses to replace whatever is there by then.
  if (placement == OsPlacement::kNoClobber) {
    const int cause = OpenBeside(path, file, replacement);
    if (cause == 0) (*replacement)->noClobber = true;
    return cause;
  }
  if (IsFileOf(avoid, path)) return OsErrorFor(OsCause::kInvalidArgument);
  const Target target = Classify(path);
  if (target == Target::kDirectory) return ERROR_ACCESS_DENIED;
  if (target == Target::kOther) {
    *file = OpenWide(path, GENERIC_WRITE, OPEN_EXISTING);
    const int cause = *file == kNoFile ? Failure() : 0;
    *recorded = cause == ERROR_SHARING_VIOLATION;
    return cause;
  }
  int cause = Writable(path);
  std::wstring finalPath = path;
  if (cause == 0 && target == Target::kLink) cause = ResolveLink(path, &finalPath);
  if (cause == 0) cause = OpenBeside(finalPath, file, replacement);
  *recorded = cause == ERROR_SHARING_VIOLATION;
  return cause;
} catch (const std::bad_alloc&) {
  return ERROR_NOT_ENOUGH_MEMORY;  // nothing is open yet when a name cannot be built
}

int OsFinishReplacing(OsReplacement* replacement, intptr_t file, bool keep, bool* recorded) {
  *recorded = false;
  std::unique_ptr<OsReplacement> r(replacement);
  int cause = CloseHandle(AsHandle(file)) ? 0 : Failure();
  if (!keep) {
    DeleteFileW(r->tempPath.c_str());
    return 0;
  }
  const DWORD replace = r->noClobber ? 0 : MOVEFILE_REPLACE_EXISTING;
  if (cause == 0 &&
      !MoveFileExW(r->tempPath.c_str(), r->finalPath.c_str(), replace | MOVEFILE_WRITE_THROUGH))
    cause = Failure();
  if (cause == ERROR_ALREADY_EXISTS) cause = ERROR_FILE_EXISTS;
  if (cause != 0) {
    *recorded = cause == ERROR_SHARING_VIOLATION;
    DeleteFileW(r->tempPath.c_str());
  }
  return cause;
}

int OsOpenScratch(const AIFFWChar* directory, intptr_t* file) try {
  *file = kNoFile;
  const std::wstring dir = directory;
  const std::wstring base =
      dir.empty() || dir.back() == L'\\' || dir.back() == L'/' ? dir : dir + L"\\";
  const int cause = ClaimTempName(ERROR_FILE_EXISTS, [&](unsigned long serial) {
    const std::wstring name =
        base + L".zorvane-aiff" + TempNameSuffix<std::wstring>(GetCurrentProcessId(), serial);
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Failure();
    *file = reinterpret_cast<intptr_t>(h);
    return 0;
  });
  return cause;
} catch (const std::bad_alloc&) {
  return ERROR_NOT_ENOUGH_MEMORY;
}

FileIdentity OsIdentify(intptr_t file) {
  BY_HANDLE_FILE_INFORMATION info;
  if (file == kNoFile || !GetFileInformationByHandle(AsHandle(file), &info)) return {};
  return IdentityOf(info);
}

}  // namespace zaiff
