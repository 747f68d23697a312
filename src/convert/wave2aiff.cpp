// WAV to AIFF conversion.
//
// The source is taken to be a canonical 44-byte WAV header and then 8-bit
// unsigned mono samples. Only the rate (offset 24) and the data size (offset
// 40) are read from the header; every byte after it is copied, converted, in
// 100-byte passes through one stack block. The destination is written beside
// its path and moved into place only when every byte is written, so a failed
// conversion leaves whatever was at the path.
//
// Each failure leaves the system's error code at its cause when the call
// returns: the streams keep the first cause of their failures, and the
// source's close, which comes last, is not allowed to change it.
#include <cstdint>

#include "aiff/aiff_format.h"
#include "io/file_os.h"
#include "io/file_stream.h"
#include "zorvaneaiff.h"

namespace zaiff {
namespace {

constexpr size_t kBlockBytes = 100;

uint32_t ReadLE32(const unsigned char* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// Copies the samples from source to destination until the source ends.
// Returns AIFF_OK, or the code of the side that failed.
// Every pass converts the whole block, whatever was read: with a constant
// count the conversion is a few vector XORs, and the bytes past n are never
// written. A full pass writes a constant size too, so both copies become
// straight-line moves instead of calls.
int32_t CopySamples(FileStream* source, FileStream* destination) {
  unsigned char block[kBlockBytes] = {};
  while (!StreamAtEnd(source)) {
    const size_t n = StreamRead(block, 1, kBlockBytes, source);
    if (StreamFailed(source)) return AIFF_ERR_SOURCE;
    FlipSignBits(block, kBlockBytes);
    const size_t written = n == kBlockBytes ? StreamWrite(block, 1, kBlockBytes, destination)
                                            : StreamWrite(block, 1, n, destination);
    if (written != n) return AIFF_ERR_DEST;
  }
  return AIFF_OK;
}

int32_t Refuse(int32_t result, OsCause cause) {
  OsSetLastError(OsErrorFor(cause));
  return result;
}

int32_t Convert(FileStream* source, const AIFFWChar* destinationPath) {
  unsigned char header[kWaveHeaderBytes];
  if (StreamRead(header, 1, sizeof header, source) != sizeof header) {
    if (StreamFailed(source)) return AIFF_ERR_SOURCE;
    return Refuse(AIFF_ERR_SOURCE, OsCause::kNoData);
  }
  if (StreamSameFileAs(source, destinationPath))
    return Refuse(AIFF_ERR_DEST, OsCause::kInvalidArgument);

  // A file being recorded is refused when it is opened, and again at the
  // end, in case a recording started on it meanwhile.
  FileStream* destination = StreamOpenReplacing(destinationPath);
  if (!destination) return OsErrorIsBusy(OsLastError()) ? AIFF_ERR_BUSY : AIFF_ERR_DEST;

  const uint32_t dataSize = ReadLE32(header + kWaveDataSizeOffset);
  unsigned char aiffHeader[kAIFFHeaderBytes];
  AIFFWriteHeader(aiffHeader, dataSize, dataSize, 8, ReadLE32(header + kWaveRateOffset));
  StreamWrite(aiffHeader, 1, sizeof aiffHeader, destination);
  int32_t result = StreamFailed(destination) ? AIFF_ERR_DEST : CopySamples(source, destination);
  if (result != AIFF_OK) {
    StreamDiscard(destination);
    return result;
  }
  if (StreamCommit(destination) == 0) return AIFF_OK;
  return OsErrorIsBusy(OsLastError()) ? AIFF_ERR_BUSY : AIFF_ERR_DEST;
}

}  // namespace
}  // namespace zaiff

extern "C" ZAIFF_API int32_t Wave2Aiff(const AIFFWChar* sourcePath,
                                       const AIFFWChar* destinationPath) {
  using namespace zaiff;
  FileStream* source = StreamOpenRead(sourcePath);
  if (!source) return AIFF_ERR_SOURCE;
  const int32_t result = destinationPath ? Convert(source, destinationPath)
                                         : Refuse(AIFF_ERR_DEST, OsCause::kInvalidArgument);
  const int cause = OsLastError();
  StreamClose(source);
  if (result != AIFF_OK) OsSetLastError(cause);
  return result;
}
