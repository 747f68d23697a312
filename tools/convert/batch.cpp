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

// One source of a batch, in 8 bytes as a batch may name many thousands: its
// job is made again from the source's name when it is converted, and what
// it says is kept apart (Said) for the few that say anything.
struct Entry {
  uint32_t next = kNoEntry;  // the next source onto this one's destination
  Outcome outcome = Outcome::kFailed;
  uint8_t flags = 0;

  static constexpr uint32_t kNoEntry = UINT32_MAX;
  // Refused before any conversion: its outcome is set, what it said is in Said.
  static constexpr uint8_t kPlanned = 1;
  // Nothing was at the destination when the batch was planned.
  static constexpr uint8_t kAbsent = 2;
  // A later source onto an earlier one's destination.
  static constexpr uint8_t kFollower = 4;

  bool Has(uint8_t flag) const { return (flags & flag) != 0; }
};
static_assert(sizeof(Entry) == 8, "a batch keeps one Entry for each source");

// What the entries said, from when each is settled until its turn to be
// printed; only those that said anything are in it.
using Said = std::unordered_map<uint32_t, std::string>;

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
void LookUpNames(const std::string& directory, const Args& sources,
                 const std::vector<Entry>& entries, std::atomic<size_t>& next) {
  for (size_t i; (i = next.fetch_add(1)) < entries.size();) {
    struct stat st;
    if ((entries[i].flags & (Entry::kPlanned | Entry::kAbsent)) == Entry::kAbsent) {
      lstat(OutputPath(directory, sources[i]).c_str(), &st);
    }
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
                    Said& said, const Options& options, unsigned jobs, bool lookUpFirst) {
  std::atomic<size_t> nextLookUp{lookUpFirst ? 0 : entries.size()};
  std::mutex printing;  // guards done, printed and said
  std::vector<bool> done(entries.size(), false);
  size_t printed = 0;
  auto finish = [&](size_t i, std::string messages) {
    const std::lock_guard<std::mutex> lock(printing);
    done[i] = true;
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
      Job job{sources[i], OutputPath(directory, sources[i])};
      job.absent = e.Has(Entry::kAbsent);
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
      std::string messages;
      if (owner != Entry::kNoEntry) {
        messages = Settle(e, [&] { return AlreadyWritten(directory, sources, owner, i); });
      } else {
        messages = convert(i);
        if (e.outcome == Outcome::kConverted || e.outcome == Outcome::kSkipped) owner = i;
      }
      finish(i, std::move(messages));
    }
  };
  OnThreads(
      entries.size(), jobs, [&] { LookUpNames(directory, sources, entries, nextLookUp); },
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

// Refuses the sources that cannot be converted into directory: a stream,
// which has no name to give its output; and chains those whose
// destination is one that an earlier source of the batch writes.
void PlanEntries(const std::string& directory, const Args& sources, std::vector<Entry>& entries,
                 Said& said) {
  DestinationKeys keys(directory, sources);
  // The sources to sort by their destinations' keys, each with its key's
  // place: the key itself is read from the source's name at each
  // comparison, as cheaply as from a copy of its own.
  struct Placed {
    uint32_t entry;
    KeyPlace place;
  };
  std::vector<Placed> order;
  order.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    Entry& e = entries[i];
    if (IsStdio(sources[i])) {
      e.flags |= Entry::kPlanned;
      said.emplace(static_cast<uint32_t>(i), Settle(e, [&] {
                     return Refuse(ShownName(sources[i], false),
                                   "has no name to give its output in " + QuotedName(directory));
                   }));
      continue;
    }
    if (!e.Has(Entry::kAbsent) && !keys.Resolve(i)) e.flags |= Entry::kAbsent;
    order.push_back({static_cast<uint32_t>(i), keys.PlaceOf(i)});
  }
  const auto compare = [&](const Placed& a, const Placed& b) {
    return Compare(keys.Of(a.entry, a.place), keys.Of(b.entry, b.place));
  };
  const auto before = [&](const Placed& a, const Placed& b) {
    const int c = compare(a, b);
    return c < 0 || (c == 0 && a.entry < b.entry);
  };
  // A shell's pattern lists names in order already, which one pass tells.
  if (!std::is_sorted(order.begin(), order.end(), before)) {
    std::sort(order.begin(), order.end(), before);
  }
  // Each source onto the destination of one before it, in the order given,
  // follows that one: it is converted only if those before it are not.
  for (size_t at = 1, first = 0; at < order.size(); ++at) {
    if (compare(order[first], order[at]) != 0) {
      first = at;
      continue;
    }
    entries[order[at - 1].entry].next = order[at].entry;
    entries[order[at].entry].flags |= Entry::kFollower;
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
      if (present.count(name) == 0) entries[i].flags |= Entry::kAbsent;
    }
  }
  Said said;
  PlanEntries(directory, sources, entries, said);
  const unsigned wanted = options.jobs != 0 ? options.jobs : DefaultJobs();
  const unsigned jobs = static_cast<unsigned>(std::min<size_t>({wanted, kMaxJobs, entries.size()}));
  const bool lookUpFirst = listed && jobs > 1 && RemembersAbsentNames(directory);
  // Files side by side keep the cores busy already.
  Options each = options;
  if (jobs > 1) each.transcodeFlags |= kTranscodeOneThread;
  ConvertEntries(directory, sources, entries, said, each, jobs, lookUpFirst);
  Tally tally;
  for (const Entry& e : entries) tally.Add(e.outcome);
  return tally;
}

}  // namespace convert
}  // namespace zaiff
