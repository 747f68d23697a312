// SPDX-License-Identifier: MIT
// Removing the temporaries ".NAME.PID-N.tmp" that replacing writes of
// processes killed before their move left beside their destinations.
//
// How it works: the first time the process is about to name a temporary in
// a directory, one FindFirstFileW pass over ".*.tmp" there reads each
// name's PID back (filefacts/temp_name.h) and removes the file when no
// process has that PID any more: OpenProcess finds none, or finds one that
// has ended and lingers only because another handle keeps its object (the
// system gives no ended process's PID out again while that object lives).
// A PID that a running process has, this one's included, is left alone, as
// is a name that is a directory or a link. A temporary still being written
// cannot go anyway: its writer shares no deletion. Windows gives no cheap
// way to tell a file's owner, so unlike on Linux the file's owner is not
// looked at; the directory's permissions decide who may delete it.
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "filefacts/temp_name.h"
#include "io/file_os_win.h"

namespace zaiff {
namespace {

// True when no running process has the PID.
bool IsGone(DWORD pid) {
  if (pid == GetCurrentProcessId()) return false;
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!process) return GetLastError() == ERROR_INVALID_PARAMETER;
  const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
}

// Each directory looked through, as its volume, its file index and the
// path it was named by.
std::mutex visitedLock;
std::vector<std::wstring> visited;
// A host writing into ever new directories starts over past this many;
// looking through one again costs a pass, no harm.
constexpr size_t kVisitedMost = 64;

// True the first time the process asks about the directory at path (the
// same spelling of the same directory: one made anew under an old name
// counts as new by its file index). Without memory to remember it, or when
// it cannot be opened, a directory is not looked through.
bool FirstVisit(const std::wstring& path) try {
  const std::wstring opened = path.empty() ? std::wstring(L".") : path;
  HANDLE dir =
      CreateFileW(opened.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (dir == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const bool known = GetFileInformationByHandle(dir, &info) != 0;
  CloseHandle(dir);
  if (!known || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
  const std::wstring key = std::to_wstring(info.dwVolumeSerialNumber) + L":" +
                           std::to_wstring(info.nFileIndexHigh) + L":" +
                           std::to_wstring(info.nFileIndexLow) + L":" + path;
  std::lock_guard<std::mutex> hold(visitedLock);
  for (const std::wstring& seen : visited) {
    if (seen == key) return false;
  }
  if (visited.size() >= kVisitedMost) visited.clear();
  visited.push_back(key);
  return true;
} catch (const std::bad_alloc&) {
  return false;
}

// The name as TempNamePid reads it: only its dots, digits, "-" and ".tmp"
// count, so every other unit stands as a letter.
std::string PatternOf(const wchar_t* name) {
  std::string ascii;
  for (const wchar_t* c = name; *c; ++c) ascii += *c < 0x80 ? static_cast<char>(*c) : 'x';
  return ascii;
}

void RemoveFrom(const std::wstring& dir) {
  WIN32_FIND_DATAW found;
  HANDLE listing = FindFirstFileW((dir + L".*.tmp").c_str(), &found);
  if (listing == INVALID_HANDLE_VALUE) return;
  constexpr DWORD kNotAFile = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  do {
    if (found.dwFileAttributes & kNotAFile) continue;
    const long pid = TempNamePid(PatternOf(found.cFileName).c_str());
    if (pid != 0 && IsGone(static_cast<DWORD>(pid))) DeleteFileW((dir + found.cFileName).c_str());
  } while (FindNextFileW(listing, &found));
  FindClose(listing);
}

}  // namespace

void RemoveStaleTemps(const std::wstring& dir) try {
  if (FirstVisit(dir)) RemoveFrom(dir);
} catch (const std::bad_alloc&) {
  // A leftover costs room, not the write.
}

}  // namespace zaiff
