// SPDX-License-Identifier: MIT
// Replacing a file on Windows: write beside, then move over.
//
// Two names mean the same file when the volume serial number and the file
// index of GetFileInformationByHandle agree; devices have no such identity
// and never match.
//
// A replacing write creates ".NAME.PID-N.tmp" beside the destination with
// CREATE_NEW (so concurrent conversions never share one; N is a number no
// other write of the process has used; NAME is cut short where the whole
// name would pass the 255 units a directory entry holds) and, once the
// stream is closed, moves it over the destination with MoveFileExW and
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, which replaces the
// file in one step on the same volume. The new file takes the old one's
// hidden, system and not-indexed attributes first; it is archived as every
// changed file is. A destination that is a symbolic link is resolved first,
// so the file it points to is replaced and the link kept.
//
// What is at the destination is decided by the handle that the path opens
// for writing, never by a look at the name before: a file on disk is closed
// again unwritten and replaced, so a regular file is never written in place,
// whenever it appeared. The open, and a read-only attribute on its handle
// (which a privileged caller's open passes over), refuse what the move
// would replace but the caller may not write. Anything else (the NUL device, a
// pipe) is written in place through that very handle and never moved or
// deleted, except a serial port or a console, which is refused at once.
// Only the name given is replaced: other hard links keep the old content.
//
// Before it names its first file in a directory, the process removes the
// temporaries there of processes that no longer run (stale_temps_win.cpp).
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

// Opens path for writing, following links, as the caller's own open would:
// shared with every other opener, so only a holder that shares no writes
// (a recording) refuses it.
HANDLE OpenForWriting(const wchar_t* path) {
  return CreateFileW(path, GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

// What the destination's handle showed. kFree also stands for a name that
// cannot be looked at: the creation beside it and the move over it find out
// what is wrong.
enum class Target { kFile, kFree, kInPlace, kRefused };

// Opens path for writing into *opened and tells from that handle what to do.
// kInPlace leaves the handle open for the write; otherwise it is closed
// unwritten. A refused open's cause is in *cause, 0 otherwise.
Target Classify(const wchar_t* path, HANDLE* opened, int* cause) {
  *opened = OpenForWriting(path);
  *cause = 0;
  if (*opened == INVALID_HANDLE_VALUE) {
    const int failed = Failure();
    if (failed == ERROR_FILE_NOT_FOUND || failed == ERROR_PATH_NOT_FOUND) return Target::kFree;
    *cause = failed;
    return Target::kRefused;
  }
  const bool onDisk = GetFileType(*opened) == FILE_TYPE_DISK;
  if (!onDisk && !IsWaitingDevice(reinterpret_cast<intptr_t>(*opened))) return Target::kInPlace;
  BY_HANDLE_FILE_INFORMATION info;
  if (!onDisk)
    *cause = OsErrorFor(OsCause::kInvalidArgument);
  else if (!GetFileInformationByHandle(*opened, &info))
    *cause = Failure();
  else if (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
    *cause = ERROR_ACCESS_DENIED;  // opened only by a privilege that the move does not ask for
  CloseHandle(*opened);
  *opened = INVALID_HANDLE_VALUE;
  return *cause != 0 ? Target::kRefused : Target::kFile;
}

bool IsLink(const wchar_t* path) {
  const DWORD attributes = GetFileAttributesW(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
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

// The directory part of target, with its separator: empty for a bare name.
std::wstring DirectoryBeside(const std::wstring& target) {
  const size_t cut = target.find_last_of(L"\\/:");
  return cut == std::wstring::npos ? std::wstring() : target.substr(0, cut + 1);
}

// NAME keeps as much of the destination's name as fits beside the dot and
// the suffix in one directory entry, cut between two characters, never
// inside a surrogate pair.
std::wstring TempNameBeside(const std::wstring& target, unsigned long serial) {
  const std::wstring dir = DirectoryBeside(target);
  std::wstring base = target.substr(dir.size());
  const std::wstring suffix = TempNameSuffix<std::wstring>(GetCurrentProcessId(), serial);
  const size_t room = kLongestName - 1 - suffix.size();
  if (base.size() > room) {
    size_t cut = room;
    if (base[cut] >= 0xDC00 && base[cut] <= 0xDFFF) --cut;  // the second half of a pair
    base.resize(cut);
  }
  return dir + L"." + base + suffix;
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
  RemoveStaleTemps(DirectoryBeside(finalPath));
  const int cause = ClaimTempName(ERROR_FILE_EXISTS, [&](unsigned long serial) {
    pending->tempPath = TempNameBeside(pending->finalPath, serial);
    *file = OpenWide(pending->tempPath.c_str(), GENERIC_WRITE, CREATE_NEW);
    return *file == kNoFile ? Failure() : 0;
  });
  if (cause != 0) return cause;
  *replacement = pending.release();
  return 0;
}

// The replaced file's attributes that say how it is shown and kept, onto
// the file that replaces it; nothing when there is no old file. Archived
// all the same, as every changed file is. Read-only never comes over: a
// read-only file is not replaced.
void KeepAttributes(const wchar_t* finalPath, const wchar_t* tempPath) {
  constexpr DWORD kKept =
      FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  const DWORD old = GetFileAttributesW(finalPath);
  if (old != INVALID_FILE_ATTRIBUTES && (old & kKept) != 0)
    SetFileAttributesW(tempPath, (old & kKept) | FILE_ATTRIBUTE_ARCHIVE);
}

}  // namespace

// A file held without shared writes, as a recording holds its file, is the
// only thing that fails its open or its replacement with a sharing violation.
int OsOpenReplacing(const AIFFWChar* path, const FileIdentity& avoid, OsPlacement placement,
                    intptr_t* file, OsReplacement** replacement, bool* recorded,
                    NamedTemporaryWatch) try {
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
  HANDLE opened;
  int cause = 0;
  const Target target = Classify(path, &opened, &cause);
  if (target == Target::kInPlace) *file = reinterpret_cast<intptr_t>(opened);
  if (target == Target::kInPlace || target == Target::kRefused) {
    *recorded = cause == ERROR_SHARING_VIOLATION;
    return cause;
  }
  // A link to nothing is itself replaced, as on Linux.
  std::wstring finalPath = path;
  if (target == Target::kFile && IsLink(path)) cause = ResolveLink(path, &finalPath);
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
  if (cause == 0) KeepAttributes(r->finalPath.c_str(), r->tempPath.c_str());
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
