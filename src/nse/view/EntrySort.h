// Sorting the view's entries in the folder's order, fast enough for folders of 100,000 items.
//
// The folder's CompareIDs is the only definition of the order. Calling it for every pair a sort
// compares costs about 0.55 us under Wine (its case-blind string comparison dominates), some
// 1.6 million calls for 100,000 entries. So the order is first proposed from keys taken once per
// entry (kind, a collation key of the name made by the system's collation with the same
// case-blind flag, the type word's rank, the size), and then confirmed with CompareIDs on every
// neighbouring pair: each pair must be in order, and pairs CompareIDs finds equal must keep the
// order they had before the sort. Whenever that check fails (keys that do not agree with
// CompareIDs, identifiers the keys cannot read), the entries are sorted again through CompareIDs
// alone. Either way the result is exactly what a stable sort calling CompareIDs gives.
#pragma once

#include "folder/SortParams.h"
#include "module/Common.h"
#include "pidl/PidlManager.h"

#include <vector>

namespace tarven {

// The comparison the sort obeys: CompareIDs' answer for the two identifiers, negative when the
// first goes before the second.
using EntryComparison = int (*)(LPCITEMIDLIST first, LPCITEMIDLIST second, const SortParams& params) noexcept;

// How the last sort was made; for the tests and the benchmark.
enum class EntrySortPath { Keys, Comparisons };

// Sorts `entries` stably into the order `compare` gives under `params`. Returns the path taken.
EntrySortPath SortEntries(std::vector<unique_pidl>& entries, const SortParams& params, EntryComparison compare,
                          const CPidlManager& pidls);

}  // namespace tarven
