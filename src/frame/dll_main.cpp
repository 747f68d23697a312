// SPDX-License-Identifier: MIT
// The module loader's part on Windows.
//
// How it works: the C runtime's DLL start-up code calls DllMain for process
// and thread attach and detach, and DllMain hands every reason, with the
// module's own instance, to the library's entry. A FALSE at process attach
// makes LoadLibrary fail (ERROR_DLL_INIT_FAILED) and the loader unloads the
// module at once, which is how a failed registration is reported.
//
// DllMain runs under the loader lock and must not wait for other threads, so
// detach never stops a recording. It cannot come while one runs: the first
// recording pins the module until the process ends (capture_winmm.cpp), so
// a FreeLibrary during a recording leaves the code for its stop.
//
// ZAIFF_TEST_NO_MODULE_INSTANCE exists only for the tests' separate build of
// the DLL: it withholds the module instance, so registration fails the way it
// would if the class library refused the module.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "frame/library_entry.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)reserved;
#if defined(ZAIFF_TEST_NO_MODULE_INSTANCE)
  instance = nullptr;
#endif
  return zaiff::ZorvaneAIFFEntry(instance, reason) ? TRUE : FALSE;
}
