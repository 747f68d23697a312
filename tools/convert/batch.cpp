// SPDX-License-Identifier: MIT
#include "batch.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/quoted_name.h"
#include "destination_keys.h"
#include "thread_pool.h"

namespace zaiff {
namespace convert {
namespace {

// One source of a batch, in 2 bytes as a batch may name many thousands: its
// job is made again from the source's name when it is converted, and what
// it says, and the source that follows it onto its destination, are kept
// apart (Batch) for the few that have any.
struct Entry {
  Outcome outcome = Outcome::kFailed;
  uint8_t flags = 0;

  // Refused before any conversion: its outcome is set, what it said kept.
  static constexpr uint8_t kPlanned = 1;
  // Nothing was at the destination when the batch was planned.
  static constexpr uint8_t kAbsent = 2;
  // A later source onto an earlier one's destination.
  static constexpr uint8_t kFollower = 4;

  bool Has(uint8_t flag) const { return (flags & flag) != 0; }
};
static_assert(sizeof(Entry) == 2, "a batch keeps one Entry for each source");

constexpr uint32_t kNoEntry = UINT32_MAX;  // argc is an int: no entry has this index

struct Batch {
  const std::string& directory;
  const Args& sources;
  std::vector<Entry> entries;
  // What entries said, from when each is settled until its turn to be
  // printed; only those that said anything are here.
  std::unordered_map<uint32_t, std::string> said;
  // The next source onto the destination of each source that has one:
  // written while the batch is planned, only read once it is converted.
  std::unordered_map<uint32_t, uint32_t> next;

  size_t NextOf(size_t i) const {
    if (next.empty()) return kNoEntry;
    const auto found = next.find(static_cast<uint32_t>(i));
    return found == next.end() ? kNoEntry : found->second;
  }
};

// Sets e's outcome to what decide() returns; returns what it said.
template <typename Decide>
std::string Settle(Entry& e, const Decide& decide) {
  std::string messages;
  SetMessageSink(&messages);
  e.outcome = decide();
  SetMessageSink(nullptr);
  return messages;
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
void LookUpNames(const Batch& batch, std::atomic<size_t>& next) {
  for (size_t i; (i = next.fetch_add(1)) < batch.entries.size();) {
    struct stat st;
    if ((batch.entries[i].flags & (Entry::kPlanned | Entry::kAbsent)) == Entry::kAbsent) {
      lstat(OutputPath(batch.directory, batch.sources[i]).c_str(), &st);
    }
  }
}

// A source whose destination the earlier source owner converted into.
Outcome AlreadyWritten(const Batch& batch, size_t owner, size_t i) {
  const std::string ownerDestination = OutputPath(batch.directory, batch.sources[owner]);
  const std::string destination = OutputPath(batch.directory, batch.sources[i]);
  const std::string same = ownerDestination == destination
                               ? ""
                               : " is the same file as " + QuotedName(ownerDestination) + " and";
  return Refuse(batch.sources[i], QuotedName(destination) + same + " is already the output of " +
                                      QuotedName(batch.sources[owner]));
}

// Converts the entries not yet planned on up to jobs threads. The messages
// of each entry are printed in the entries' order, each as soon as those
// before it are done, so a parallel batch reads as a sequential one.
void ConvertEntries(Batch& batch, const Options& options, unsigned jobs, bool lookUpFirst) {
  std::vector<Entry>& entries = batch.entries;
  std::atomic<size_t> nextLookUp{lookUpFirst ? 0 : entries.size()};
  std::mutex printing;  // guards done, printed and batch.said
  std::vector<bool> done(entries.size(), false);
  size_t printed = 0;
  auto finish = [&](size_t i, std::string messages) {
    const std::lock_guard<std::mutex> lock(printing);
    done[i] = true;
    auto& said = batch.said;
    if (!messages.empty()) said.emplace(static_cast<uint32_t>(i), std::move(messages));
    for (; printed < entries.size() && done[printed]; ++printed) {
      const auto found = said.empty() ? said.end() : said.find(static_cast<uint32_t>(printed));
      if (found == said.end()) continue;
      PrintMessages(found->second);
      said.erase(found);
    }
  };
  auto convert = [&](size_t i) {
    Entry& e = entries[i];
    return Settle(e, [&] {
      Job job{batch.sources[i], OutputPath(batch.directory, batch.sources[i])};
      job.absent = e.Has(Entry::kAbsent);
      return ConvertOne(job, options);
    });
  };
  // The sources onto one destination go one after another on one thread:
  // the name goes to the first of them that converts, and the rest are
  // refused as its output's.
  auto group = [&](size_t first) {
    size_t owner = kNoEntry;
    for (size_t i = first; i != kNoEntry; i = batch.NextOf(i)) {
      Entry& e = entries[i];
      std::string messages;
      if (owner != kNoEntry) {
        messages = Settle(e, [&] { return AlreadyWritten(batch, owner, i); });
      } else {
        messages = convert(i);
        if (e.outcome == Outcome::kConverted || e.outcome == Outcome::kSkipped) owner = i;
      }
      finish(i, std::move(messages));
    }
  };
  OnThreads(
      entries.size(), jobs, [&] { LookUpNames(batch, nextLookUp); },
      [&](size_t i) {
        const Entry& e = entries[i];
        if (e.Has(Entry::kFollower)) return;
        if (e.Has(Entry::kPlanned)) {
          finish(i, {});
          return;
        }
        group(i);
      });
}

// Makes source b follow source a, the one before it onto its destination.
void Follow(Batch& batch, uint32_t a, uint32_t b) {
  batch.next.emplace(a, b);
  batch.entries[b].flags |= Entry::kFollower;
}

// The sources not planned, in the order given, when their destinations'
// keys are in order too (as a shell's pattern lists names): then those onto
// one destination stand side by side, and are chained with nothing more
// kept. False, with nothing chained, when they are not.
bool ChainInOrder(Batch& batch, const DestinationKeys& keys) {
  const std::vector<Entry>& entries = batch.entries;
  auto walk = [&](const auto& pair) {
    size_t last = kNoEntry;
    DestinationKey lastKey;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].Has(Entry::kPlanned)) continue;
      const DestinationKey key = keys.Of(i, keys.PlaceOf(i));
      if (last != kNoEntry && !pair(last, i, Compare(lastKey, key))) return false;
      last = i;
      lastKey = key;
    }
    return true;
  };
  if (!walk([](size_t, size_t, int c) { return c <= 0; })) return false;
  walk([&](size_t a, size_t b, int c) {
    if (c == 0) Follow(batch, static_cast<uint32_t>(a), static_cast<uint32_t>(b));
    return true;
  });
  return true;
}

// Chains the sources onto one destination in any order: sorted by their
// destinations' keys, each with its key's place (the key itself is read
// from the source's name at each comparison, as cheaply as from a copy).
void ChainSorted(Batch& batch, const DestinationKeys& keys) {
  struct Placed {
    uint32_t entry;
    KeyPlace place;
  };
  std::vector<Placed> order;
  order.reserve(batch.entries.size());
  for (size_t i = 0; i < batch.entries.size(); ++i) {
    if (!batch.entries[i].Has(Entry::kPlanned)) {
      order.push_back({static_cast<uint32_t>(i), keys.PlaceOf(i)});
    }
  }
  const auto compare = [&](const Placed& a, const Placed& b) {
    return Compare(keys.Of(a.entry, a.place), keys.Of(b.entry, b.place));
  };
  std::sort(order.begin(), order.end(), [&](const Placed& a, const Placed& b) {
    const int c = compare(a, b);
    return c < 0 || (c == 0 && a.entry < b.entry);
  });
  // Each source onto the destination of one before it, in the order given,
  // follows that one: it is converted only if those before it are not.
  for (size_t at = 1, first = 0; at < order.size(); ++at) {
    if (compare(order[first], order[at]) != 0) {
      first = at;
      continue;
    }
    Follow(batch, order[at - 1].entry, order[at].entry);
  }
}

// Refuses the sources that cannot be converted into the batch's directory:
// a stream, which has no name to give its output; and chains those whose
// destination is one that an earlier source of the batch writes.
void PlanEntries(Batch& batch) {
  DestinationKeys keys(batch.directory, batch.sources);
  for (size_t i = 0; i < batch.entries.size(); ++i) {
    Entry& e = batch.entries[i];
    if (IsStdio(batch.sources[i])) {
      e.flags |= Entry::kPlanned;
      batch.said.emplace(static_cast<uint32_t>(i), Settle(e, [&] {
                           return Refuse(
                               ShownName(batch.sources[i], false),
                               "has no name to give its output in " + QuotedName(batch.directory));
                         }));
      continue;
    }
    if (!e.Has(Entry::kAbsent) && !keys.Resolve(i)) e.flags |= Entry::kAbsent;
  }
  if (!ChainInOrder(batch, keys)) ChainSorted(batch, keys);
}

}  // namespace

Tally ConvertInto(const std::string& directory, const Args& sources, const Options& options) {
  Batch batch{directory, sources, std::vector<Entry>(sources.size()), {}, {}};
  bool listed = false;
  {
    std::unordered_set<std::string> present;
    listed = sources.size() >= kListedBatch && ListNames(directory, &present);
    for (size_t i = 0; listed && i < sources.size(); ++i) {
      std::string name(OutputStem(sources[i]));
      name += kOutputExtension;
      if (present.count(name) == 0) batch.entries[i].flags |= Entry::kAbsent;
    }
  }
  PlanEntries(batch);
  const unsigned wanted = options.jobs != 0 ? options.jobs : DefaultJobs();
  const unsigned jobs =
      static_cast<unsigned>(std::min<size_t>({wanted, kMaxJobs, batch.entries.size()}));
  const bool lookUpFirst = listed && jobs > 1 && RemembersAbsentNames(directory);
  // Files side by side keep the cores busy already.
  Options each = options;
  if (jobs > 1) each.transcodeFlags |= kTranscodeOneThread;
  ConvertEntries(batch, each, jobs, lookUpFirst);
  Tally tally;
  for (const Entry& e : batch.entries) tally.Add(e.outcome);
  return tally;
}

}  // namespace convert
}  // namespace zaiff
