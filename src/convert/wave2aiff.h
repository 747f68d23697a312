// SPDX-License-Identifier: MIT
// The conversion's entries for callers inside this build (the command-line
// tool, which links the library's code into itself): not exported.
//
// Every conversion takes one road to its destination, whichever entry it
// came in by: the destination is opened beside its path and linked there
// first (a replaced file keeps its owner, mode, ACL and attributes), a file
// being recorded into is refused as busy, the source's own file is refused
// by its identity however the path spells it, the source is looked at once
// more at the end (a source that changed meanwhile fails with ESTALE), and
// only then is the result moved into place; a failure on the way leaves
// the destination as it was. Wave2Aiff and ConvertOpenSource copy a
// canonical WAV's bytes; ConvertProducedSamples writes samples its caller
// makes (a decoded file of any kind) into the same 54-byte AIFF.
#ifndef ZAIFF_CONVERT_WAVE2AIFF_H
#define ZAIFF_CONVERT_WAVE2AIFF_H

#include <cstddef>
#include <cstdint>

#include "filefacts/file_identity.h"
#include "filefacts/temp_name.h"
#include "zorvaneaiff.h"

namespace zaiff {

// How a conversion takes its destination: a flags word of these.
// kConvertNoClobber: the name only if nothing has it when the result is
// finished, a link included: of several writers exactly one gets it, the
// others fail with AIFF_ERR_DEST and EEXIST, and nothing there is written.
constexpr uint32_t kConvertNoClobber = 1u << 0;

// A source its caller has open already: the tool, which has looked at the
// file's first bytes to decide how to convert it, hands over the open file
// and those bytes, so that the file is neither opened nor read twice.
struct OpenSource {
  intptr_t handle;             // open for reading; the caller's, never closed here
  int64_t length;              // a regular file's length when start was read, else -1
  const unsigned char* start;  // the file's first startBytes bytes
  size_t startBytes;
  // The one read that gave start asked for more and stopped at length: it
  // met the file's end, so start is the whole file as it was at that read.
  bool metEnd;
  // The file the source came through, taken when it was opened; unknown:
  // handle's own. A stream kept in a temporary file gives the stream's.
  FileIdentity identity;
};

// Converts source to the file at destinationPath as Wave2Aiff converts a
// file it opens itself, by the same rules. Returns Wave2Aiff's result code;
// *cause is the system's code for any result but AIFF_OK, where Wave2Aiff
// would set errno. flags: kConvert... bits. watch, when given, is told
// before the destination's new file gets a temporary name.
int32_t ConvertOpenSource(const OpenSource& source, const AIFFWChar* destinationPath, int* cause,
                          uint32_t flags = 0, NamedTemporaryWatch watch = nullptr);

// The destination's end of a conversion whose samples its caller makes.
struct SampleSink;

// Hands count 8-bit unsigned samples (midpoint 0x80, as a WAV holds them)
// to the destination, after those handed before. Returns 0, or the cause
// that ends the conversion, which the producer returns at once.
int PutSamples(SampleSink* sink, const unsigned char* samples, size_t count);

// A caller's maker of samples: puts every sample through PutSamples, in
// order, and returns 0 at their end. Any other value, the system's code for
// why, ends the conversion as the source's failure; the caller keeps its
// own words for it.
struct SampleProducer {
  int (*produce)(void* context, SampleSink* sink);
  void* context;
};

// The source the samples are made from, as it was taken when it was opened.
struct ProducedSource {
  FileIdentity identity;    // the file it came through; a destination that is it is refused
  intptr_t handle;          // an open handle of it, measured again at the end; -1: none
  int64_t length;           // its length then; -1 for anything but a regular file
  uint32_t rate;            // what the header declares (aiff/aiff_format.h: AIFFDeclaredRate)
  int64_t expectedSamples;  // about how many are coming, to size the writes; -1: unknown
  // Where the result waits until it is whole when the destination cannot
  // go back to its header (a pipe, a device); nullptr: such a destination fails.
  const AIFFWChar* scratchDirectory;
};

// Writes the samples producer makes to destinationPath as the 54-byte
// AIFF of 8-bit mono at source.rate, its sizes those of the samples made,
// by the road above. Returns AIFF_OK; AIFF_ERR_SOURCE when the producer
// failed (*cause its value), the source changed (ESTALE) or made more
// samples than a header counts (EFBIG); AIFF_ERR_DEST or AIFF_ERR_BUSY as
// ConvertOpenSource. flags and watch: as for ConvertOpenSource.
int32_t ConvertProducedSamples(const ProducedSource& source, const SampleProducer& producer,
                               const AIFFWChar* destinationPath, int* cause, uint32_t flags = 0,
                               NamedTemporaryWatch watch = nullptr);

}  // namespace zaiff

#endif  // ZAIFF_CONVERT_WAVE2AIFF_H
