// SPDX-License-Identifier: MIT
// The scripted-device fixture the recorder's reliability tests share.
#ifndef ZAIFF_TESTS_RELIABILITY_SUPPORT_H
#define ZAIFF_TESTS_RELIABILITY_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "aiff_model.h"
#include "process_probe.h"
#include "test_support.h"

namespace zaiff_rel {

// Through the stream layer's write seam: lets budget bytes through to the
// system in total, then fails every write, as a disk that fills up would.
// zaiff::StreamSetFaultHooks(nullptr, nullptr) lifts it.
void LimitWrites(size_t budget);

// The same budget counted for each thread on its own: every thread that
// calls LimitThisThreadsWrites afterwards gets budget bytes of its own, so
// conversions on several threads at once each meet their fault where the
// sweep puts it. Installed once, before the threads start.
void LimitWritesPerThread();
void LimitThisThreadsWrites(size_t budget);

// A scratch directory and the scripted capture device, reset for each test;
// whatever recording a test leaves running is stopped at its end.
class ScriptedRecording : public zaiff_test::ScratchDir {
 protected:
  void SetUp() override;
  void TearDown() override;

  int32_t Start(const std::string& path);
  // Delivers seconds [first, first + count) of zaiff_model::Second and waits
  // until the recorder has had them.
  void Deliver(uint32_t first, uint32_t count);
};

}  // namespace zaiff_rel

#endif  // ZAIFF_TESTS_RELIABILITY_SUPPORT_H
