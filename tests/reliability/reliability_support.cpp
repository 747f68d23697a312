// SPDX-License-Identifier: MIT
#include "reliability_support.h"

#include <cstdint>

#include "io/file_stream.h"
#include "scripted_capture.h"
#include "zorvaneaiff.h"

namespace zaiff_rel {
namespace {

// Gives the stream layer's writes a byte budget and runs recordings against the scripted device.
// One budget is shared by the process, the other is kept in thread-local counters, and the
// fixture's TearDown lifts whichever hook is installed.
size_t writeBudget = 0;
size_t bytesWritten = 0;

size_t BudgetedWrite(size_t asked, int*) {
  const size_t left = writeBudget - bytesWritten;
  if (asked > left) return left;
  bytesWritten += asked;
  return asked;
}

// SIZE_MAX leaves a thread practically unlimited until it sets a budget of its own.
thread_local size_t threadBudget = SIZE_MAX;
thread_local size_t threadWritten = 0;

size_t BudgetedWritePerThread(size_t asked, int*) {
  const size_t left = threadBudget - threadWritten;
  if (asked > left) return left;
  threadWritten += asked;
  return asked;
}

}  // namespace

void LimitWritesPerThread() {
  zaiff::StreamSetFaultHooks(nullptr, BudgetedWritePerThread);
}

void LimitThisThreadsWrites(size_t budget) {
  threadBudget = budget;
  threadWritten = 0;
}

void LimitWrites(size_t budget) {
  writeBudget = budget;
  bytesWritten = 0;
  zaiff::StreamSetFaultHooks(nullptr, BudgetedWrite);
}

void ScriptedRecording::SetUp() {
  ScratchDir::SetUp();
  zaiff_test::scripted::Reset();
}

void ScriptedRecording::TearDown() {
  // A callback held in its hand-back would keep the stop waiting for delivery, so it is released
  // first. The hooks go before the stop too, so that its own writes meet no budget.
  zaiff_test::scripted::ReleaseHandBack();
  zaiff::StreamSetFaultHooks(nullptr, nullptr);
  AIFFRecorderStop();
  EXPECT_FALSE(zaiff_test::scripted::DeviceOpen());
  ScratchDir::TearDown();
}

int32_t ScriptedRecording::Start(const std::string& path) {
  return AIFFRecorderStart(zaiff_test::U16(path).c_str());
}

void ScriptedRecording::Deliver(uint32_t first, uint32_t count) {
  // Deliver(2, 3) posts seconds 2, 3 and 4.
  for (uint32_t i = first; i < first + count; ++i) {
    const zaiff_model::Bytes second = zaiff_model::Second(i);
    ASSERT_TRUE(zaiff_test::scripted::PostCapture(second.data(), second.size()));
  }
  zaiff_test::scripted::WaitDelivered();
}

}  // namespace zaiff_rel
