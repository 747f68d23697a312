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

namespace zaiff {

HANDLE AsHandle(intptr_t file);

// The cause a call that just failed left as the thread's last error, as a
// value: read at once. ERROR_IO_DEVICE should a call have failed without
// saying why.
int Failure();

// CreateFileW shared for reading and writing, as the C runtime shares its
// files; the handle as an intptr_t, kNoFile when it failed.
intptr_t OpenWide(const wchar_t* path, DWORD access, DWORD disposition);

}  // namespace zaiff

#endif  // _WIN32
#endif  // ZAIFF_IO_FILE_OS_WIN_H
