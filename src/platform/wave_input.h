// Waveform-audio input, by the names and signatures Windows gives it.
//
// The recorder is written against this one API. On Windows it is the real
// thing from <mmsystem.h>. Elsewhere this header declares a compatible subset
// (same names, same values, same field order) that a layer implements:
// wave_input_alsa.cpp for the shipped library, wave_input_scripted.cpp for
// the unit tests. Nothing here is exported from the shared library; the
// library is built with hidden visibility.
//
// What the recorder relies on, on every platform: waveInOpen delivers
// notifications as calls of a CALLBACK_FUNCTION on a thread of the device's
// own; waveInAddBuffer queues a prepared buffer, which comes back with a
// WIM_DATA notification once full; waveInReset ends capture and hands back
// every queued buffer with the bytes recorded so far (we use it rather than
// waveInStop, which keeps empty buffers queued and so leaves a header that
// cannot be unprepared); waveInClose ends the notifications.
#ifndef ZAIFF_PLATFORM_WAVE_INPUT_H
#define ZAIFF_PLATFORM_WAVE_INPUT_H

#if defined(_WIN32)

#include <windows.h>

#include <mmsystem.h>

// winmm allows a CALLBACK_FUNCTION to call almost nothing, and no waveform
// function, yet the recorder's handler re-queues its buffer. Opening and
// closing therefore go through wave_input_win.cpp, which delivers the
// notifications on a thread of its own where that is allowed; every other
// call is winmm's own.
namespace zaiff {
MMRESULT WaveInOpenDispatched(LPHWAVEIN device, UINT deviceId, LPCWAVEFORMATEX format,
                              DWORD_PTR callback, DWORD_PTR instance, DWORD flags);
MMRESULT WaveInCloseDispatched(HWAVEIN device);
using WaveInCallback = void(CALLBACK*)(HWAVEIN, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR);
}  // namespace zaiff
#define waveInOpen zaiff::WaveInOpenDispatched
#define waveInClose zaiff::WaveInCloseDispatched

#else  // !_WIN32

#include <cstdint>

typedef unsigned int UINT;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uintptr_t DWORD_PTR;
typedef char* LPSTR;
typedef UINT MMRESULT;

// A device handle, opaque to its users; each layer defines the struct.
struct HWAVEIN__;
typedef HWAVEIN__* HWAVEIN;
typedef HWAVEIN* LPHWAVEIN;

#define CALLBACK

// Result codes.
#define MMSYSERR_NOERROR 0
#define MMSYSERR_ERROR 1
#define MMSYSERR_BADDEVICEID 2
#define MMSYSERR_ALLOCATED 4
#define MMSYSERR_INVALHANDLE 5
#define MMSYSERR_NODRIVER 6
#define MMSYSERR_NOMEM 7
#define MMSYSERR_NOTSUPPORTED 8
#define MMSYSERR_INVALFLAG 10
#define MMSYSERR_INVALPARAM 11
#define WAVERR_BADFORMAT 32
#define WAVERR_STILLPLAYING 33
#define WAVERR_UNPREPARED 34

// Device identifiers, open flags and formats.
#define WAVE_MAPPER ((UINT)-1)
#define CALLBACK_NULL 0x00000000u
#define CALLBACK_FUNCTION 0x00030000u
#define CALLBACK_TYPEMASK 0x00070000u
#define WAVE_FORMAT_PCM 1

// Notification messages.
#define MM_WIM_OPEN 0x3BE
#define MM_WIM_CLOSE 0x3BF
#define MM_WIM_DATA 0x3C0
#define WIM_OPEN MM_WIM_OPEN
#define WIM_CLOSE MM_WIM_CLOSE
#define WIM_DATA MM_WIM_DATA

// Buffer descriptor flags.
#define WHDR_DONE 0x00000001u
#define WHDR_PREPARED 0x00000002u
#define WHDR_BEGINLOOP 0x00000004u
#define WHDR_ENDLOOP 0x00000008u
#define WHDR_INQUEUE 0x00000010u

// Packed as on Windows, where the record is 18 bytes.
#pragma pack(push, 1)
typedef struct tWAVEFORMATEX {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wBitsPerSample;
  WORD cbSize;
} WAVEFORMATEX, *LPWAVEFORMATEX;
#pragma pack(pop)
typedef const WAVEFORMATEX* LPCWAVEFORMATEX;

// 32 bytes on a 32-bit system; the field order is what matters elsewhere.
typedef struct wavehdr_tag {
  LPSTR lpData;
  DWORD dwBufferLength;
  DWORD dwBytesRecorded;
  DWORD_PTR dwUser;
  DWORD dwFlags;
  DWORD dwLoops;
  struct wavehdr_tag* lpNext;  // the layer's own link while it holds the buffer
  DWORD_PTR reserved;
} WAVEHDR, *LPWAVEHDR;

MMRESULT waveInOpen(LPHWAVEIN phwi, UINT uDeviceID, LPCWAVEFORMATEX pwfx, DWORD_PTR dwCallback,
                    DWORD_PTR dwInstance, DWORD fdwOpen);
MMRESULT waveInPrepareHeader(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh);
MMRESULT waveInAddBuffer(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh);
MMRESULT waveInStart(HWAVEIN hwi);
MMRESULT waveInReset(HWAVEIN hwi);
MMRESULT waveInUnprepareHeader(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh);
MMRESULT waveInClose(HWAVEIN hwi);

namespace zaiff {
// What a CALLBACK_FUNCTION passed as dwCallback is called as: device,
// message, dwInstance, then the message's two parameters (for WIM_DATA the
// first is the LPWAVEHDR handed back).
using WaveInCallback = void (*)(HWAVEIN, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR);
}  // namespace zaiff

#endif  // _WIN32

#endif  // ZAIFF_PLATFORM_WAVE_INPUT_H
