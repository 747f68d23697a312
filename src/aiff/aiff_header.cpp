/*
 * Formats the AIFF header in memory, then passes it to the stream in one write.
 */
#include "aiff/aiff_header.h"

#include "platform/file_stream.h"

namespace zaiff {

void AIFFWriteHeader(FileStream* stream, uint32_t sampleBytes, uint32_t frames, uint16_t sampleSize,
                     int32_t rateValue) {
  // Needs no initialiser, since AIFFFormatHeader sets all 54 bytes.
  unsigned char header[kAIFFHeaderBytes];
  AIFFFormatHeader(header, sampleBytes, frames, sampleSize, rateValue);
  StreamWrite(header, 1, sizeof header, stream);
}

}  // namespace zaiff
