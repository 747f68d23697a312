// SPDX-License-Identifier: MIT
#include "batch.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "common/quoted_name.h"
#include "destination_keys.h"
#include "thread_pool.h"

namespace zaiff {
namespace convert {
namespace {

// One source of a batch, kept small as a batch may name many thousands: its
// job is made again from the source's name when it is converted, and its
// messages take room only when there are any.
struct Entry {
  Outcome outcome = Outcome::kFailed;
  bool planned = false;      // refused before any conversion: outcome and messages are set
  bool absent = false;       // nothing was at the destination when the batch was planned
  bool follower = false;     // a later source onto an earlier one's destination
  uint32_t next = kNoEntry;  // the next source onto this one's destination
  std::unique_ptr<std::string> messages;

  static constexpr uint32_t kNoEntry = UINT32_MAX;
};

// Sets e's outcome to what decide() returns, keeping what it says.
template <typename Decide>
void Settle(Entry& e, const Decide& decide) {
  std::string messages;
  SetMessageSink(&messages);
  e.outcome = decide();
  SetMessageSink(nullptr);
  if (!messages.empty()) e.messages = std::make_unique<std::string>(std::move(messages));
}

// Before a parallel batch writes into a directory, each name it will add
// is looked up once, all of them side by side, where the file system
// remembers names found absent: the search for the name that linking the
// finished file makes while it holds the directory's lock is then answered
// from that memory, and the lock is held for less time (the ext4 batch
// rows). Where nothing is remembered (tmpfs), looking up first would only
// add to what the threads share. The threads that convert share out the
// look-ups first, each taking the name at next until none are left; a
// name that a conversion links before its look-up is only found there.
void LookUpNames(const std::string& directory, const Args& sources,
                 const std::vector<Entry>& entries, std::atomic<size_t>& next) {
  for (size_t i; (i = next.fetch_add(1)) < entries.size();) {
    const Entry& e = entries[i];
    struct stat st;
    if (!e.planned && e.absent) lstat(OutputPath(directory, sources[i]).c_str(), &st);
  }
}

// A source whose destination the earlier source owner converted into.
Outcome AlreadyWritten(const std::string& directory, const Args& sources, size_t owner, size_t i) {
  const std::string ownerDestination = OutputPath(directory, sources[owner]);
  const std::string destination = OutputPath(directory, sources[i]);
  const std::string same = ownerDestination == destination
                               ? ""
                               : " is the same file as " + QuotedName(ownerDestination) + " and";
  return Refuse(sources[i], QuotedName(destination) + same + " is already the output of " +
                                QuotedName(sources[owner]));
}

// Converts the entries not yet planned on up to jobs threads. The messages
// of each entry are printed in the entries' order, each as soon as those
// before it are done, so a parallel batch reads as a sequential one.
void ConvertEntries(const std::string& directory, const Args& sources, std::vector<Entry>& entries,
                    const Options& options, unsigned jobs, bool lookUpFirst) {
  std::atomic<size_t> nextLookUp{lookUpFirst ? 0 : entries.size()};
  std::mutex printing;
  std::vector<bool> done(entries.size(), false);
  size_t printed = 0;
  auto finish = [&](size_t i) {
    const std::lock_guard<std::mutex> lock(printing);
    done[i] = true;
    for (; printed < entries.size() && done[printed]; ++printed) {
      if (entries[printed].messages) {
        PrintMessages(*entries[printed].messages);
        entries[printed].messages.reset();
      }
    }
  };
  auto convert = [&](size_t i) {
    Entry& e = entries[i];
    Settle(e, [&] {
      Job job{sources[i], OutputPath(directory, sources[i])};
      job.absent = e.absent;
      return ConvertOne(job, options);
    });
  };
  // The sources onto one destination go one after another on one thread:
  // the name goes to the first of them that converts, and the rest are
  // refused as its output's.
  auto group = [&](size_t first) {
    size_t owner = Entry::kNoEntry;
    for (size_t i = first; i != Entry::kNoEntry; i = entries[i].next) {
      Entry& e = entries[i];
      if (owner != Entry::kNoEntry) {
        Settle(e, [&] { return AlreadyWritten(directory, sources, owner, i); });
      } else {
        convert(i);
        if (e.outcome == Outcome::kConverted || e.outcome == Outcome::kSkipped) owner = i;
      }
      finish(i);
    }
  };
  OnThreads(
      entries.size(), jobs, [&] { LookUpNames(directory, sources, entries, nextLookUp); },
      [&](size_t i) {
        Entry& e = entries[i];
        if (e.follower) return;
        if (e.planned) {
          finish(i);
          return;
        }
        group(i);
      });
}

// Refuses the sources that cannot be converted into directory: a stream,
// which has no name to give its output; and chains those whose
// destination is one that an earlier source of the batch writes.
void PlanEntries(const std::string& directory, const Args& sources, std::vector<Entry>& entries) {
  DestinationKeys keys(directory, sources);
  std::vector<uint32_t> order;
  order.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    Entry& e = entries[i];
    if (IsStdio(sources[i])) {
      e.planned = true;
      Settle(e, [&] {
        return Refuse(ShownName(sources[i], false),
                      "has no name to give its output in " + QuotedName(directory));
      });
      continue;
    }
    if (!e.absent) e.absent = !keys.Resolve(i);
    order.push_back(static_cast<uint32_t>(i));
  }
  // The keys are worked out once, not at each of the sort's comparisons:
  // the sort runs before any thread starts.
  std::vector<DestinationKey> key(entries.size());
  for (const uint32_t i : order) key[i] = keys.Of(i);
  const auto before = [&](uint32_t a, uint32_t b) {
    const int c = Compare(key[a], key[b]);
    return c < 0 || (c == 0 && a < b);
  };
  // A shell's pattern lists names in order already, which one pass tells.
  if (!std::is_sorted(order.begin(), order.end(), before)) {
    std::sort(order.begin(), order.end(), before);
  }
  // Each source onto the destination of one before it, in the order given,
  // follows that one: it is converted only if those before it are not.
  for (size_t at = 1, first = 0; at < order.size(); ++at) {
    if (Compare(key[order[first]], key[order[at]]) != 0) {
      first = at;
      continue;
    }
    entries[order[at - 1]].next = order[at];
    entries[order[at]].follower = true;
  }
}

}  // namespace

Tally ConvertInto(const std::string& directory, const Args& sources, const Options& options) {
  std::vector<Entry> entries(sources.size());
  bool listed = false;
  {
    std::unordered_set<std::string> present;
    listed = sources.size() >= kListedBatch && ListNames(directory, &present);
    for (size_t i = 0; listed && i < sources.size(); ++i) {
      std::string name(OutputStem(sources[i]));
      name += kOutputExtension;
      entries[i].absent = present.count(name) == 0;
    }
  }
  PlanEntries(directory, sources, entries);
  const unsigned wanted = options.jobs != 0 ? options.jobs : DefaultJobs();
  const unsigned jobs = static_cast<unsigned>(std::min<size_t>({wanted, kMaxJobs, entries.size()}));
  const bool lookUpFirst = listed && jobs > 1 && RemembersAbsentNames(directory);
  // Files side by side keep the cores busy already.
  Options each = options;
  if (jobs > 1) each.transcodeFlags |= kTranscodeOneThread;
  ConvertEntries(directory, sources, entries, each, jobs, lookUpFirst);
  Tally tally;
  for (const Entry& e : entries) tally.Add(e.outcome);
  return tally;
}

}  // namespace convert
}  // namespace zaiff
