// SPDX-License-Identifier: MIT
// A Windows host for ZorvaneAIFF.dll, run under Wine by run-wine-tests.sh.
//
// It uses the DLL the way an application does: LoadLibraryW, then
// GetProcAddress by ordinal and by name, nothing linked at build time. Each
// check prints "ok NAME" or "not ok NAME: why"; the exit status is 1 when any
// check failed. Commands:
//
//   library DLL NOINSTANCE_DLL       exports, load and unload, type library
//   convert DLL INPUT_DIR OUTPUT_DIR converts every *.wav of INPUT_DIR into
//                                    OUTPUT_DIR/NAME.aiff, writes the codes to
//                                    OUTPUT_DIR/codes.txt, then checks how
//                                    destinations are created and replaced
//   record DLL FILE MILLISECONDS     start, wait, stop; prints both results;
//                                    meanwhile checks that FILE is held
//   record-nodevice DLL FILE         start must fail with AIFF_ERR_OPEN and
//                                    leave FILE (an old take) as it was
//   record-busy DLL FILE             a start on a file being recorded; exits
//                                    with its result
//   record-unload DLL FILE           unloads while recording (against the
//                                    host rule) and must survive it, then
//                                    stops the recording through the old
//                                    pointer
//   devices DLL SCRATCH_DIR          serial ports, NUL and a pipe are
//                                    refused at once as recordings,
//                                    destinations and sources, each case
//                                    run as "device-call DLL SCRATCH_DIR N"
//   record-race DLL FILE             starts from several threads at once
//                                    (FILE.0, FILE.1, ...), then stops from
//                                    several: one recording, one count
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <oleauto.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include "zorvaneaiff.h"

namespace {

using Wave2AiffFn = int32_t (*)(const wchar_t*, const wchar_t*);
using StartFn = int32_t (*)(const wchar_t*);
using StopFn = uint32_t (*)();

int failures = 0;

// GetProcAddress's result as the function it is; void (*)() is the type a
// function pointer may pass through without a warning.
template <typename Fn>
Fn Find(HMODULE library, WORD ordinal) {
  return reinterpret_cast<Fn>(
      reinterpret_cast<void (*)()>(GetProcAddress(library, MAKEINTRESOURCEA(ordinal))));
}

void Check(bool passed, const char* name, const std::string& why = std::string()) {
  if (passed) {
    std::printf("ok %s\n", name);
  } else {
    ++failures;
    std::printf("not ok %s: %s\n", name, why.c_str());
  }
  std::fflush(stdout);
}

std::string Narrow(const std::wstring& text) {
  std::string out;
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return out;
  out.resize(static_cast<size_t>(n));
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &out[0], n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

std::string Describe(long long got, long long want) {
  return "got " + std::to_string(got) + ", want " + std::to_string(want);
}

bool ReadAll(const std::wstring& path, std::string* out) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  out->clear();
  char chunk[65536];
  DWORD n = 0;
  bool ok = true;
  while ((ok = ReadFile(h, chunk, sizeof chunk, &n, nullptr) != 0) && n > 0) out->append(chunk, n);
  CloseHandle(h);
  return ok;
}

bool WriteAll(const std::wstring& path, const std::string& data) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD n = 0;
  const bool ok =
      WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr) && n == data.size();
  return CloseHandle(h) && ok;
}

bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::vector<std::wstring> List(const std::wstring& dir, const wchar_t* pattern) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW((dir + L"\\" + pattern).c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(found.cFileName);
  } while (FindNextFileW(h, &found));
  FindClose(h);
  return names;
}

// A canonical 44-byte header for rate, then the samples.
std::string WaveFile(uint32_t rate, const std::string& samples) {
  auto le32 = [](uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  const auto size = static_cast<uint32_t>(samples.size());
  return "RIFF" + le32(36 + size) + "WAVEfmt " + le32(16) + std::string("\x01\x00\x01\x00", 4) +
         le32(rate) + le32(rate) + std::string("\x01\x00\x08\x00", 4) + "data" + le32(size) +
         samples;
}

// ---- library -------------------------------------------------------------

struct Export {
  WORD ordinal;
  const char* name;
};
const Export kExports[] = {{1, "Wave2Aiff"}, {2, "AIFFRecorderStart"}, {3, "AIFFRecorderStop"}};

void CheckExports(HMODULE library) {
  for (const Export& e : kExports) {
    FARPROC byOrdinal = GetProcAddress(library, MAKEINTRESOURCEA(e.ordinal));
    FARPROC byName = GetProcAddress(library, e.name);
    const std::string label = std::string("export ") + e.name + " by ordinal and by name";
    Check(byOrdinal && byOrdinal == byName, label.c_str(),
          byOrdinal ? (byName ? "different addresses" : "no such name") : "no such ordinal");
  }
  const char* kHidden[] = {"DllMain", "_Wave2Aiff", "Wave2Aiff@8", "AIFFRecorderOnData"};
  std::string visible;
  for (const char* name : kHidden)
    if (GetProcAddress(library, name)) visible += std::string(name) + " ";
  Check(visible.empty(), "nothing else found by name", visible);
}

// The type library is read back through the system's own loader.
void CheckTypeLibrary(const std::wstring& dll) {
  ITypeLib* library = nullptr;
  const HRESULT loaded = LoadTypeLibEx(dll.c_str(), REGKIND_NONE, &library);
  Check(SUCCEEDED(loaded) && library, "type library loads", Describe(loaded, S_OK));
  if (!library) return;
  TLIBATTR* attributes = nullptr;
  if (SUCCEEDED(library->GetLibAttr(&attributes))) {
    Check(
        attributes->wMajorVerNum == 1 && attributes->wMinorVerNum == 0, "type library version 1.0",
        std::to_string(attributes->wMajorVerNum) + "." + std::to_string(attributes->wMinorVerNum));
    library->ReleaseTLibAttr(attributes);
  } else {
    Check(false, "type library version 1.0", "no attributes");
  }
  BSTR name = nullptr;
  const HRESULT named = library->GetDocumentation(-1, &name, nullptr, nullptr, nullptr);
  const std::wstring got = SUCCEEDED(named) && name ? std::wstring(name) : std::wstring();
  Check(got == L"ZorvaneAIFF", "type library name", Narrow(got));
  SysFreeString(name);
  Check(library->GetTypeInfoCount() == 0, "type library describes no types",
        Describe(library->GetTypeInfoCount(), 0));
  library->Release();
}

int Library(const std::wstring& dll, const std::wstring& noInstanceDll) {
  // Loading twice in a row checks that unload undid the registration.
  for (int round = 1; round <= 2; ++round) {
    HMODULE library = LoadLibraryW(dll.c_str());
    const std::string label = "LoadLibraryW succeeds, round " + std::to_string(round);
    Check(library != nullptr, label.c_str(), Describe(GetLastError(), 0));
    if (!library) return 1;
    if (round == 1) {
      Check(GetModuleHandleW(dll.c_str()) == library, "GetModuleHandleW finds the loaded DLL");
      CheckExports(library);
      // A thread started and ended while the library is loaded passes
      // through its entry for thread attach and detach.
      std::thread([] {}).join();
    }
    Check(FreeLibrary(library) != 0, "FreeLibrary succeeds");
    Check(GetModuleHandleW(dll.c_str()) == nullptr, "the DLL is gone after FreeLibrary");
  }
  SetLastError(0);
  HMODULE refused = LoadLibraryW(noInstanceDll.c_str());
  const DWORD error = GetLastError();
  Check(refused == nullptr && error == ERROR_DLL_INIT_FAILED,
        "a failed registration makes LoadLibraryW fail",
        refused ? "it loaded" : Describe(error, ERROR_DLL_INIT_FAILED));
  if (refused) FreeLibrary(refused);
  CheckTypeLibrary(dll);
  return failures ? 1 : 0;
}

// ---- convert -------------------------------------------------------------

// Converts every input as the Linux side does, for run-wine-tests.sh to
// compare byte for byte.
void ConvertAll(Wave2AiffFn convert, const std::wstring& in, const std::wstring& out) {
  std::string codes;
  const std::vector<std::wstring> inputs = List(in, L"*.wav");
  for (const std::wstring& name : inputs) {
    const std::wstring stem = name.substr(0, name.size() - 4);
    const int32_t code =
        convert((in + L"\\" + name).c_str(), (out + L"\\" + stem + L".aiff").c_str());
    codes += Narrow(stem) + " " + std::to_string(code) + "\n";
  }
  Check(!inputs.empty(), "input files found");
  Check(WriteAll(out + L"\\codes.txt", codes), "codes written");
}

struct DestinationCase {
  const char* name;
  const wchar_t* source;       // relative to the scratch directory
  const wchar_t* destination;  // relative to it; absolute when it starts with a letter and ':'
  const char* before;          // what the destination holds first; nullptr: nothing
  int32_t want;
  bool replaced;          // the destination then holds the converted source
  DWORD lastError = 0;    // what GetLastError says after a failure
  bool readOnly = false;  // the destination is made read-only first
  bool held = false;      // open elsewhere without write sharing, as a recording holds it
};

const DestinationCase kDestinationCases[] = {
    {"new destination", L"good.wav", L"new.aiff", nullptr, AIFF_OK, true},
    {"existing destination replaced", L"good.wav", L"old.aiff", "previous contents", AIFF_OK, true},
    {"missing source", L"absent.wav", L"keep.aiff", "previous contents", AIFF_ERR_SOURCE, false,
     ERROR_FILE_NOT_FOUND},
    {"missing source creates nothing", L"absent.wav", L"never.aiff", nullptr, AIFF_ERR_SOURCE,
     false, ERROR_FILE_NOT_FOUND},
    {"short source keeps the destination", L"short.wav", L"keep2.aiff", "previous contents",
     AIFF_ERR_SOURCE, false, ERROR_HANDLE_EOF},
    {"read-only destination", L"good.wav", L"readonly.aiff", "previous contents", AIFF_ERR_DEST,
     false, ERROR_ACCESS_DENIED, true},
    {"destination is a directory", L"good.wav", L"folder", nullptr, AIFF_ERR_DEST, false,
     ERROR_ACCESS_DENIED},
    {"destination in a missing directory", L"good.wav", L"nowhere\\x.aiff", nullptr, AIFF_ERR_DEST,
     false, ERROR_PATH_NOT_FOUND},
    {"destination is the source", L"same.wav", L".\\SAME.WAV", nullptr, AIFF_ERR_DEST, false,
     ERROR_INVALID_PARAMETER},
    {"destination held by a recording", L"good.wav", L"held.aiff", "previous contents",
     AIFF_ERR_BUSY, false, ERROR_SHARING_VIOLATION, false, true},
    {"destination is the NUL device", L"good.wav", L"NUL", nullptr, AIFF_OK, false},
    {"wide-character names", L"\x00e9t\x00e9 \x4e2d.wav", L"\x00e9t\x00e9 \x4e2d.aiff", nullptr,
     AIFF_OK, true},
};

bool IsAbsolute(const wchar_t* path) {
  return path[0] != 0 && path[1] == L':';
}

// Destination names up to the longest a directory entry takes: the name
// beside each is cut to fit, an existing file is replaced and nothing is
// left over.
void CheckLongNames(Wave2AiffFn convert, const std::wstring& dir, const std::wstring& source,
                    const std::string& expected) {
  CreateDirectoryW(dir.c_str(), nullptr);
  for (size_t length : {244, 245, 250, 255}) {
    const std::wstring destination = dir + L"\\" + std::wstring(length - 5, L'n') + L".aiff";
    WriteAll(destination, "previous contents");
    SetLastError(0);
    const int32_t got = convert(source.c_str(), destination.c_str());
    const DWORD error = GetLastError();
    std::string now;
    const std::string label = "a destination name of " + std::to_string(length) + " characters";
    Check(got == AIFF_OK && ReadAll(destination, &now) && now == expected &&
              List(dir, L"*.tmp").empty(),
          label.c_str(), Describe(got, AIFF_OK) + "; last error " + std::to_string(error));
  }
}

struct AttributeCase {
  const char* name;
  DWORD before;  // set on the old file
  DWORD after;   // what the replaced file has
};

const AttributeCase kAttributeCases[] = {
    {"a hidden file stays hidden", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE,
     FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE},
    {"a system file stays a system file", FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE,
     FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE},
    {"a hidden system file stays both",
     FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE,
     FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE},
    {"a plain file stays plain", FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_ARCHIVE},
};

void CheckAttributesKept(Wave2AiffFn convert, const std::wstring& scratch,
                         const std::wstring& source) {
  const std::wstring destination = scratch + L"\\attributes.aiff";
  for (const AttributeCase& c : kAttributeCases) {
    SetFileAttributesW(destination.c_str(), FILE_ATTRIBUTE_NORMAL);
    WriteAll(destination, "previous contents");
    const bool set = SetFileAttributesW(destination.c_str(), c.before) &&
                     GetFileAttributesW(destination.c_str()) == c.before;
    const int32_t got = convert(source.c_str(), destination.c_str());
    const DWORD now = GetFileAttributesW(destination.c_str());
    Check(set && got == AIFF_OK && now == c.after, c.name,
          set ? Describe(got, AIFF_OK) + "; attributes " + Describe(now, c.after)
              : "the old file's attributes could not be set");
  }
  SetFileAttributesW(destination.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// Another program keeps creating the destination and removing it again
// while conversions replace it, so the name is free at one moment and holds
// a file the next. Whenever a file was there the conversion must replace it
// whole, never write into it: neither side may ever find the conversion's
// bytes and that file's in one file.
void CheckAppearingFile(Wave2AiffFn convert, const std::wstring& scratch,
                        const std::wstring& source, const std::string& expected) {
  const std::wstring destination = scratch + L"\\appearing.aiff";
  const std::string older(5000, 'T');
  // The creator's own file may be read half written: T's alone, or nothing.
  const auto mixed = [&](const std::string& now) {
    return now != expected && now.find_first_not_of('T') != std::string::npos;
  };
  volatile bool done = false;
  std::atomic<int> mixedSeen{0};
  std::thread creator([&] {
    std::string seen;
    while (!done) {
      HANDLE h = CreateFileW(destination.c_str(), GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             CREATE_NEW, 0, nullptr);
      if (h == INVALID_HANDLE_VALUE) {
        if (ReadAll(destination, &seen) && mixed(seen)) ++mixedSeen;
        DeleteFileW(destination.c_str());
        continue;
      }
      DWORD n = 0;
      WriteFile(h, older.data(), static_cast<DWORD>(older.size()), &n, nullptr);
      CloseHandle(h);
    }
  });
  // Several conversions at once give the creator more moments to meet.
  constexpr int kConverters = 4;
  std::atomic<int> rounds{0};
  const ULONGLONG began = GetTickCount64();
  std::vector<std::thread> converters;
  for (int t = 0; t < kConverters; ++t) {
    converters.emplace_back([&] {
      std::string now;
      while (rounds.fetch_add(1) < 2000 && GetTickCount64() - began < 15000) {
        if (convert(source.c_str(), destination.c_str()) == AIFF_OK && ReadAll(destination, &now) &&
            mixed(now))
          ++mixedSeen;
      }
    });
  }
  for (std::thread& t : converters) t.join();
  done = true;
  creator.join();
  DeleteFileW(destination.c_str());
  Check(mixedSeen == 0, "a file appearing at the destination is replaced, never written into",
        std::to_string(mixedSeen.load()) + " mixed files in " + std::to_string(rounds.load()) +
            " conversions");
}

// Runs this program suspended, for a PID that a live process has; the caller
// ends it.
PROCESS_INFORMATION StartIdleChild() {
  wchar_t self[MAX_PATH];
  PROCESS_INFORMATION process = {};
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(self, length) + L"\"";
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  if (length == 0 || length == MAX_PATH ||
      !CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                      nullptr, &startup, &process))
    process = PROCESS_INFORMATION{};
  return process;
}

struct LeftoverCase {
  const char* name;
  DWORD pid;       // 0: the live child's
  bool directory;  // made as a directory of that name
  bool removed;
};

// No process has this PID: Windows gives out multiples of 4, far below it.
constexpr DWORD kDeadPid = 2147483644;

const LeftoverCase kLeftoverCases[] = {
    {"a killed process's temporary is removed", kDeadPid, false, true},
    {"a live process's temporary is kept", 0, false, false},
    {"a directory named as a temporary is kept", kDeadPid, true, false},
};

// What a replacing write finds in a directory it names its first temporary
// in, from processes that were killed before their move.
void CheckStaleTemps(Wave2AiffFn convert, const std::wstring& dir, const std::wstring& source) {
  CreateDirectoryW(dir.c_str(), nullptr);
  const PROCESS_INFORMATION child = StartIdleChild();
  Check(child.hProcess != nullptr, "a live process to own a temporary");
  std::vector<std::wstring> names;
  for (const LeftoverCase& c : kLeftoverCases) {
    const DWORD pid = c.pid != 0 ? c.pid : child.dwProcessId;
    names.push_back(dir + L"\\.old take.aiff." + std::to_wstring(pid) + L"-" +
                    std::to_wstring(names.size() + 7) + L".tmp");
    if (c.directory)
      CreateDirectoryW(names.back().c_str(), nullptr);
    else
      WriteAll(names.back(), "a leftover");
  }
  WriteAll(dir + L"\\unrelated.tmp", "not ours");
  const int32_t got = convert(source.c_str(), (dir + L"\\take.aiff").c_str());
  Check(got == AIFF_OK, "a conversion into the directory with leftovers", Describe(got, AIFF_OK));
  for (size_t i = 0; i < names.size(); ++i) {
    const bool removed = !Exists(names[i]);
    Check(removed == kLeftoverCases[i].removed, kLeftoverCases[i].name,
          removed ? "removed" : "still there");
  }
  Check(Exists(dir + L"\\unrelated.tmp"), "a file not named as a temporary is kept");
  if (child.hProcess) {
    TerminateProcess(child.hProcess, 0);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
  }
}

void CheckDestinations(Wave2AiffFn convert, const std::wstring& scratch) {
  CreateDirectoryW(scratch.c_str(), nullptr);
  CreateDirectoryW((scratch + L"\\folder").c_str(), nullptr);
  std::string samples;
  for (int i = 0; i < 1234; ++i) samples += static_cast<char>(i * 7);
  const std::string good = WaveFile(22050, samples);
  WriteAll(scratch + L"\\good.wav", good);
  WriteAll(scratch + L"\\same.wav", good);
  WriteAll(scratch + L"\\short.wav", good.substr(0, 43));
  WriteAll(scratch + L"\\\x00e9t\x00e9 \x4e2d.wav", good);

  std::string expected;
  Check(convert((scratch + L"\\good.wav").c_str(), (scratch + L"\\reference.aiff").c_str()) ==
                AIFF_OK &&
            ReadAll(scratch + L"\\reference.aiff", &expected) && expected.size() == 54 + 1234,
        "reference conversion");

  for (const DestinationCase& c : kDestinationCases) {
    const std::wstring source = scratch + L"\\" + c.source;
    const std::wstring destination =
        IsAbsolute(c.destination) || std::wcscmp(c.destination, L"NUL") == 0
            ? std::wstring(c.destination)
            : scratch + L"\\" + c.destination;
    if (c.before) WriteAll(destination, c.before);
    if (c.readOnly) SetFileAttributesW(destination.c_str(), FILE_ATTRIBUTE_READONLY);
    HANDLE holder = c.held ? CreateFileW(destination.c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)
                           : INVALID_HANDLE_VALUE;
    SetLastError(0);
    const int32_t got = convert(source.c_str(), destination.c_str());
    const DWORD error = GetLastError();
    if (holder != INVALID_HANDLE_VALUE) CloseHandle(holder);
    std::string now;
    const bool present = ReadAll(destination, &now);
    std::string why = Describe(got, c.want);
    bool passed = got == c.want && (!c.held || holder != INVALID_HANDLE_VALUE);
    if (c.lastError != 0 && error != c.lastError) {
      passed = false;
      why += "; last error " + Describe(error, c.lastError);
    }
    if (c.replaced) {
      passed = passed && present && now == expected;
      if (now != expected) why += "; destination does not hold the conversion";
    } else if (c.before) {
      passed = passed && present && now == c.before;
      if (now != c.before) why += "; destination changed";
    }
    Check(passed, c.name, why);
  }
  std::string source;
  Check(ReadAll(scratch + L"\\same.wav", &source) && source == good,
        "a source named as destination is left intact");
  Check(!Exists(scratch + L"\\never.aiff"), "a failed conversion creates no destination");
  Check((GetFileAttributesW((scratch + L"\\folder").c_str()) & FILE_ATTRIBUTE_DIRECTORY) != 0,
        "a directory destination is left a directory");
  const std::vector<std::wstring> leftovers = List(scratch, L"*.tmp");
  Check(leftovers.empty(), "no temporary file is left behind",
        leftovers.empty() ? "" : Narrow(leftovers.front()));

  // Names beside the destination that other files have are passed over and
  // left alone, however many of them there are.
  const std::wstring taken = scratch + L"\\taken.aiff";
  const auto tempName = [&](int n) {
    return scratch + L"\\.taken.aiff." + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(n) + L".tmp";
  };
  for (int names : {8, 40}) {
    for (int n = 0; n < names; ++n) WriteAll(tempName(n), "leftover");
    WriteAll(taken, "OLD");
    SetLastError(0);
    const int32_t got = convert((scratch + L"\\good.wav").c_str(), taken.c_str());
    const DWORD error = GetLastError();
    std::string now, left;
    bool kept = true;
    for (int n = 0; n < names; ++n)
      kept = kept && ReadAll(tempName(n), &left) && left == "leftover";
    ReadAll(taken, &now);
    Check(got == AIFF_OK && now == expected && kept &&
              List(scratch, L"*.tmp").size() == static_cast<size_t>(names),
          names == 8 ? "eight taken names beside the destination are passed over"
                     : "forty taken names beside the destination are passed over",
          Describe(got, AIFF_OK) + "; last error " + std::to_string(error));
    for (int n = 0; n < names; ++n) DeleteFileW(tempName(n).c_str());
  }

  // Conversions on several threads at once into one directory: each must
  // get its own file beside its destination.
  constexpr int kThreads = 4, kRounds = 8;
  std::vector<std::thread> threads;
  std::vector<int> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        const std::wstring to = scratch + L"\\parallel-" + std::to_wstring(t) + L".aiff";
        std::string got;
        if (convert((scratch + L"\\good.wav").c_str(), to.c_str()) != AIFF_OK ||
            !ReadAll(to, &got) || got != expected)
          ++wrong[t];
      }
    });
  }
  int wrongTotal = 0;
  for (int t = 0; t < kThreads; ++t) {
    threads[t].join();
    wrongTotal += wrong[t];
  }
  Check(wrongTotal == 0, "conversions on four threads at once",
        std::to_string(wrongTotal) + " of " + std::to_string(kThreads * kRounds) + " wrong");

  const std::wstring goodWave = scratch + L"\\good.wav";
  CheckLongNames(convert, scratch + L"\\long", goodWave, expected);
  CheckAttributesKept(convert, scratch, goodWave);
  CheckAppearingFile(convert, scratch, goodWave, expected);
  CheckStaleTemps(convert, scratch + L"\\leftovers", goodWave);
}

int Convert(const std::wstring& dll, const std::wstring& in, const std::wstring& out) {
  HMODULE library = LoadLibraryW(dll.c_str());
  Check(library != nullptr, "LoadLibraryW succeeds", Describe(GetLastError(), 0));
  if (!library) return 1;
  auto convert = Find<Wave2AiffFn>(library, 1);
  Check(convert != nullptr, "Wave2Aiff found by ordinal");
  if (convert) {
    ConvertAll(convert, in, out);
    CheckDestinations(convert, out + L"\\scratch");
  }
  FreeLibrary(library);
  return failures ? 1 : 0;
}

// ---- record --------------------------------------------------------------

// Runs this program again with args; its exit status, -1 when it did not
// run, or -2 when it was still running after timeout milliseconds (it is
// ended then).
long RunSelf(const std::wstring& args, DWORD timeout = INFINITE) {
  wchar_t self[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (length == 0 || length == MAX_PATH) return -1;
  std::wstring command = L"\"" + std::wstring(self) + L"\" " + args;
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process))
    return -1;
  DWORD status = 0;
  if (WaitForSingleObject(process.hProcess, timeout) == WAIT_TIMEOUT) {
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, INFINITE);
    status = static_cast<DWORD>(-2);
  } else {
    GetExitCodeProcess(process.hProcess, &status);
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<long>(status);
}

// While a recording runs: its file takes no other writer, in this process
// or another, and still lets readers in.
void CheckHeldWhileRecording(HMODULE library, StartFn start, const std::wstring& dll,
                             const std::wstring& file) {
  HANDLE writer = CreateFileW(file.c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  const DWORD error = GetLastError();
  Check(writer == INVALID_HANDLE_VALUE && error == ERROR_SHARING_VIOLATION,
        "no other writer can open a file being recorded", Describe(error, ERROR_SHARING_VIOLATION));
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
  std::string data;
  Check(ReadAll(file, &data) && data.size() >= 54, "a file being recorded can be read");
  const int32_t again = start(file.c_str());
  Check(again == AIFF_ERR_BUSY, "a second start while recording is refused",
        Describe(again, AIFF_ERR_BUSY));
  const long other = RunSelf(L"record-busy \"" + dll + L"\" \"" + file + L"\"");
  Check(other == AIFF_ERR_BUSY, "another process's start on the file being recorded is refused",
        Describe(other, AIFF_ERR_BUSY));
  auto convert = Find<Wave2AiffFn>(library, 1);
  const std::wstring source = file + L".wav";
  WriteAll(source, WaveFile(11025, std::string(100, '\x40')));
  const int32_t converted = convert ? convert(source.c_str(), file.c_str()) : -1;
  Check(converted == AIFF_ERR_BUSY, "a conversion onto a file being recorded is refused",
        Describe(converted, AIFF_ERR_BUSY));
  DeleteFileW(source.c_str());
  std::string after;
  Check(ReadAll(file, &after) && after.size() >= data.size() &&
            after.compare(0, 54, data, 0, 54) == 0,
        "the refused starts leave the recording alone");
}

// A failed start: a file that was there keeps every byte, and none is left
// where there was none.
void CheckFailedStartKeepsFiles(StartFn start, const std::wstring& file) {
  std::string before;
  Check(ReadAll(file, &before), "the old take is there");
  const int32_t started = start(file.c_str());
  Check(started == AIFF_ERR_OPEN, "AIFFRecorderStart without a capture device returns 1",
        Describe(started, AIFF_ERR_OPEN));
  std::string now;
  Check(ReadAll(file, &now) && now == before, "a failed start keeps the old take byte for byte");
  const std::wstring fresh = file + L".new";
  const int32_t again = start(fresh.c_str());
  Check(again == AIFF_ERR_OPEN && !Exists(fresh),
        "a failed start leaves no file where there was none", Describe(again, AIFF_ERR_OPEN));
}

int Record(const std::wstring& dll, const std::wstring& file, DWORD milliseconds,
           bool expectDevice) {
  HMODULE library = LoadLibraryW(dll.c_str());
  Check(library != nullptr, "LoadLibraryW succeeds", Describe(GetLastError(), 0));
  if (!library) return 1;
  auto start = Find<StartFn>(library, 2);
  auto stop = Find<StopFn>(library, 3);
  Check(start && stop, "recorder exports found by ordinal");
  if (start && stop && !expectDevice) {
    CheckFailedStartKeepsFiles(start, file);
    const uint32_t blocks = stop();
    Check(blocks == 0, "stop after a failed start returns 0", Describe(blocks, 0));
  } else if (start && stop) {
    const int32_t started = start(file.c_str());
    const ULONGLONG began = GetTickCount64();  // capture runs from here
    Check(started == AIFF_OK, "AIFFRecorderStart returns 999", Describe(started, AIFF_OK));
    if (started == AIFF_OK) {
      Sleep(1000);
      CheckHeldWhileRecording(library, start, dll, file);
    }
    const ULONGLONG spent = GetTickCount64() - began;
    if (spent < milliseconds) Sleep(static_cast<DWORD>(milliseconds - spent));
    const uint32_t blocks = stop();
    // run-wine-tests.sh checks the file against these.
    std::printf("start %d\nstop %u\n", started, blocks);
  }
  FreeLibrary(library);
  return failures ? 1 : 0;
}

// A second process's start on a file being recorded: exits with its result.
int RecordBusy(const std::wstring& dll, const std::wstring& file) {
  HMODULE library = LoadLibraryW(dll.c_str());
  if (!library) return 1;
  auto start = Find<StartFn>(library, 2);
  auto stop = Find<StopFn>(library, 3);
  if (!start || !stop) return 1;
  const int32_t started = start(file.c_str());
  if (started == AIFF_OK) stop();
  FreeLibrary(library);
  return started;
}

// Breaks the host rule on purpose: unloads the library while it records,
// then stops it through the pointer it had before. The library's code must
// stay in place for the notifications that keep coming and for that stop,
// which finishes the file as any stop does.
int UnloadWhileRecording(const std::wstring& dll, const std::wstring& file) {
  HMODULE library = LoadLibraryW(dll.c_str());
  if (!library) return 1;
  auto start = Find<StartFn>(library, 2);
  auto stop = Find<StopFn>(library, 3);
  const int32_t started = start && stop ? start(file.c_str()) : -1;
  Check(started == AIFF_OK, "AIFFRecorderStart before the unload", Describe(started, AIFF_OK));
  if (started != AIFF_OK) return 1;
  FreeLibrary(library);
  Sleep(4000);
  Check(GetModuleHandleW(dll.c_str()) != nullptr,
        "unloading while recording keeps the code for the notifications");
  std::string data;
  Check(ReadAll(file, &data) && data.size() >= 54 + 11025, "notifications went on after the unload",
        std::to_string(data.size()) + " bytes");
  // Stop before exiting, as a host must: a process that exits with capture
  // still running can crash at exit inside Wine's own audio driver threads.
  const uint32_t seconds = stop();
  Check(seconds >= 1, "a stop after the unload returns the seconds",
        std::to_string(seconds) + " s");
  // The final header counts the frames (at 22) and 8-bit samples (at 26).
  const auto at = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(data[i]));
  };
  const bool read = ReadAll(file, &data) && data.size() == 54 + seconds * 11025u;
  Check(read && (at(22) << 24 | at(23) << 16 | at(24) << 8 | at(25)) == seconds * 11025u &&
            at(27) == 8,
        "a stop after the unload finishes the file", std::to_string(data.size()) + " bytes");
  Check(GetModuleHandleW(dll.c_str()) != nullptr, "the code stays after that stop");
  return failures ? 1 : 0;
}

// ---- devices -------------------------------------------------------------

enum class Use { kRecord, kConvertTo, kConvertFrom };

struct DeviceCase {
  const char* name;
  const wchar_t* path;
  Use use;
  int32_t want;
};

// COM1 is a terminal that nothing answers on (run-wine-tests.sh points it at
// a pseudo-terminal) and AUX its alias: reading either waits for ever. The
// pipe has a server that never writes.
const wchar_t kDevicePipe[] = L"\\\\.\\pipe\\zaiff-device-test";

const DeviceCase kDeviceCases[] = {
    {"recording into COM1 is refused", L"COM1", Use::kRecord, AIFF_ERR_DEST},
    {"recording into AUX is refused", L"AUX", Use::kRecord, AIFF_ERR_DEST},
    {"recording into NUL is refused", L"NUL", Use::kRecord, AIFF_ERR_DEST},
    {"recording into a pipe is refused", kDevicePipe, Use::kRecord, AIFF_ERR_DEST},
    {"converting into COM1 is refused", L"COM1", Use::kConvertTo, AIFF_ERR_DEST},
    {"converting from COM1 is refused", L"COM1", Use::kConvertFrom, AIFF_ERR_SOURCE},
    {"converting from AUX is refused", L"AUX", Use::kConvertFrom, AIFF_ERR_SOURCE},
};

// The other end of a conversion with a device.
std::wstring DeviceOther(const std::wstring& scratch, Use use) {
  return scratch + (use == Use::kConvertTo ? L"\\device-source.wav" : L"\\from-device.aiff");
}

// One case in a process of its own, which a call that waits on its device
// cannot outlive: exits with the result times 1000 plus the last error
// (999 for any above).
int DeviceCall(const std::wstring& dll, const std::wstring& scratch, size_t index) {
  HMODULE library = LoadLibraryW(dll.c_str());
  auto convert = library ? Find<Wave2AiffFn>(library, 1) : nullptr;
  auto start = library ? Find<StartFn>(library, 2) : nullptr;
  auto stop = library ? Find<StopFn>(library, 3) : nullptr;
  if (!convert || !start || !stop || index >= sizeof kDeviceCases / sizeof kDeviceCases[0])
    return 0;
  const DeviceCase& c = kDeviceCases[index];
  const std::wstring other = DeviceOther(scratch, c.use);
  SetLastError(0);
  int32_t got = -1;
  if (c.use == Use::kRecord) got = start(c.path);
  if (c.use == Use::kConvertTo) got = convert(other.c_str(), c.path);
  if (c.use == Use::kConvertFrom) got = convert(c.path, other.c_str());
  const DWORD error = GetLastError();
  if (c.use == Use::kRecord && got == AIFF_OK) stop();
  return got * 1000 + static_cast<int>(error < 999 ? error : 999);
}

// Each call must come back at once, refused, before a byte of the device
// is read or written.
int Devices(const std::wstring& dll, const std::wstring& scratch) {
  CreateDirectoryW(scratch.c_str(), nullptr);
  WriteAll(DeviceOther(scratch, Use::kConvertTo), WaveFile(11025, std::string(300, '\x40')));
  HANDLE servers[2];
  for (HANDLE& server : servers)
    server = CreateNamedPipeW(kDevicePipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE,
                              PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
  Check(servers[0] != INVALID_HANDLE_VALUE && servers[1] != INVALID_HANDLE_VALUE,
        "a pipe server that never writes");
  for (size_t i = 0; i < sizeof kDeviceCases / sizeof kDeviceCases[0]; ++i) {
    const DeviceCase& c = kDeviceCases[i];
    const long status =
        RunSelf(L"device-call \"" + dll + L"\" \"" + scratch + L"\" " + std::to_wstring(i), 10000);
    const long want = c.want * 1000L + ERROR_INVALID_PARAMETER;
    Check(status == want, c.name,
          status == -2 ? std::string("no answer in 10 s: the device is being read or written")
                       : "result and last error " + Describe(status, want));
  }
  Check(!Exists(DeviceOther(scratch, Use::kConvertFrom)), "a refused source leaves no destination");
  for (HANDLE server : servers) CloseHandle(server);
  return failures ? 1 : 0;
}

// Runs call(0) ... call(count - 1) on threads of their own, let go at once.
template <typename Result, typename Call>
std::vector<Result> AllAtOnce(int count, Call call) {
  std::vector<Result> results(static_cast<size_t>(count));
  volatile LONG waiting = count;
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      InterlockedDecrement(&waiting);
      while (InterlockedCompareExchange(&waiting, 0, 0) > 0) SwitchToThread();
      results[static_cast<size_t>(i)] = call(i);
    });
  }
  for (std::thread& t : threads) t.join();
  return results;
}

// Starts racing on the threads of a host that ignores the one-thread rule:
// one wins, and the others neither make their files nor close its device.
int RecordRace(const std::wstring& dll, const std::wstring& file) {
  constexpr int kThreads = 6;
  HMODULE library = LoadLibraryW(dll.c_str());
  auto start = library ? Find<StartFn>(library, 2) : nullptr;
  auto stop = library ? Find<StopFn>(library, 3) : nullptr;
  Check(start && stop, "recorder exports found for the race");
  if (!start || !stop) return 1;
  const auto name = [&file](int i) { return file + L"." + std::to_wstring(i); };
  const std::vector<int32_t> started =
      AllAtOnce<int32_t>(kThreads, [&](int i) { return start(name(i).c_str()); });
  int winner = -1;
  int busy = 0;
  for (int i = 0; i < kThreads; ++i) {
    if (started[static_cast<size_t>(i)] == AIFF_OK) winner = winner < 0 ? i : kThreads;
    busy += started[static_cast<size_t>(i)] == AIFF_ERR_BUSY;
    if (started[static_cast<size_t>(i)] != AIFF_OK)
      Check(!Exists(name(i)), "a refused start leaves no file of its own");
  }
  Check(winner >= 0 && winner < kThreads && busy == kThreads - 1,
        "of starts at once one wins and the others are busy",
        std::to_string(busy) + " busy, winner " + std::to_string(winner));
  if (winner < 0 || winner >= kThreads) {
    stop();
    return 1;
  }
  Sleep(3500);  // Wine's PulseAudio driver takes about 1.6 s to deliver
  const std::vector<uint32_t> stopped = AllAtOnce<uint32_t>(kThreads, [&](int) { return stop(); });
  uint32_t seconds = 0;
  int counted = 0;
  for (const uint32_t n : stopped) {
    seconds += n;
    counted += n != 0;
  }
  Check(counted == 1 && seconds >= 1, "of stops at once one returns the seconds",
        std::to_string(counted) + " returned a count, " + std::to_string(seconds) + " s");
  std::string data;
  const bool read = ReadAll(name(winner), &data);
  // The frame count of the header's COMM chunk, big-endian at offset 22.
  uint32_t frames = 0;
  for (size_t at = 22; read && at < 26 && at < data.size(); ++at)
    frames = (frames << 8) | static_cast<unsigned char>(data[at]);
  Check(read && data.size() == 54 + 11025u * seconds && frames == 11025u * seconds,
        "the winner's recording holds the seconds its stop returned",
        std::to_string(data.size()) + " bytes, " + std::to_string(frames) + " frames");
  FreeLibrary(library);
  return failures ? 1 : 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: wine_host library DLL NOINSTANCE_DLL\n"
               "       wine_host convert DLL INPUT_DIR OUTPUT_DIR\n"
               "       wine_host record DLL FILE MILLISECONDS\n"
               "       wine_host record-nodevice DLL FILE\n"
               "       wine_host record-busy DLL FILE\n"
               "       wine_host record-unload DLL FILE\n"
               "       wine_host record-race DLL FILE\n"
               "       wine_host devices DLL SCRATCH_DIR\n"
               "       wine_host device-call DLL SCRATCH_DIR INDEX\n");
  return 2;
}

}  // namespace

int Run(int argc, wchar_t** argv) {
  if (argc < 2) return Usage();
  const std::wstring command = argv[1];
  if (command == L"library" && argc == 4) return Library(argv[2], argv[3]);
  if (command == L"convert" && argc == 5) return Convert(argv[2], argv[3], argv[4]);
  if (command == L"record" && argc == 5)
    return Record(argv[2], argv[3], static_cast<DWORD>(std::wcstoul(argv[4], nullptr, 10)), true);
  if (command == L"record-nodevice" && argc == 4) return Record(argv[2], argv[3], 0, false);
  if (command == L"record-busy" && argc == 4) return RecordBusy(argv[2], argv[3]);
  if (command == L"record-unload" && argc == 4) return UnloadWhileRecording(argv[2], argv[3]);
  if (command == L"record-race" && argc == 4) return RecordRace(argv[2], argv[3]);
  if (command == L"devices" && argc == 4) return Devices(argv[2], argv[3]);
  if (command == L"device-call" && argc == 5)
    return DeviceCall(argv[2], argv[3], std::wcstoul(argv[4], nullptr, 10));
  return Usage();
}

// The last line a run prints: a run that crashed or hung after its last
// check lacks it, and run-wine-tests.sh counts that as a failure.
int wmain(int argc, wchar_t** argv) {
  const int status = Run(argc, argv);
  std::printf("ok %s ran to its end\n", argc >= 2 ? Narrow(argv[1]).c_str() : "wine_host");
  return status;
}
