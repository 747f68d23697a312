// SPDX-License-Identifier: MIT
// What the Windows files of this folder share beneath file_os.h.
#ifndef ZAIFF_IO_FILE_OS_WIN_H
#define ZAIFF_IO_FILE_OS_WIN_H

// Only the Windows files include it; the guard lets tools that read every
// header on another system (header_seams) pass over it.
#if defined(_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <string>

namespace zaiff {

HANDLE AsHandle(intptr_t file);

// The cause a call that just failed left as the thread's last error, as a
// value: read at once. ERROR_IO_DEVICE should a call have failed without
// saying why.
int Failure();

// CreateFileW shared for reading and writing, as the C runtime shares its
// files; the handle as an intptr_t, kNoFile when it failed.
intptr_t OpenWide(const wchar_t* path, DWORD access, DWORD disposition);

// True when file is a character device that waits for its other end: a
// serial port (COM1, AUX) or a console. A read waits for input that may
// never come and a write for a line that may never be ready, so neither a
// conversion nor a recording gets that far; the NUL device, which reads
// empty and takes every write at once, is none.
bool IsWaitingDevice(intptr_t file);

// Removes the temporaries (filefacts/temp_name.h) that processes which no
// longer run left in dir, a path ending in a separator or empty for the
// current directory: once per directory and process (stale_temps_win.cpp).
void RemoveStaleTemps(const std::wstring& dir);

}  // namespace zaiff

#endif  // _WIN32
#endif  // ZAIFF_IO_FILE_OS_WIN_H
