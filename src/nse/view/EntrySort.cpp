// Sorting the view's entries: keys proposed once per entry, the order confirmed by CompareIDs.
#include "view/EntrySort.h"


#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>

namespace tarven {

namespace {

// What the keys know of one entry.
struct EntryKey {
    uint32_t keyOffset = 0;   // its collation key in the arena
    uint32_t keyBytes = 0;
    int64_t number = 0;       // the size, the time, or the type word's rank
    uint8_t group = 0;        // 0 a bucket or folder, 1 a file
};

class Keys {
public:
    Keys(const std::vector<unique_pidl>& entries, USHORT column, const CPidlManager& pidls)
        : m_entries(entries), m_column(column), m_pidls(pidls) {}

    // False when an entry is not one the keys can describe (the root, a foreign identifier).
    bool Extract() {
        m_keys.resize(m_entries.size());
        if (m_column == SortByName) m_arena.reserve(m_entries.size() * 48);
        std::vector<std::wstring> typeWords;
        for (size_t i = 0; i < m_entries.size(); ++i) {
            LPCITEMIDLIST pidl = m_entries[i].get();
            if (m_pidls.IsRoot(pidl)) return false;
            EntryKey& key = m_keys[i];
            key.group = m_pidls.IsContainer(pidl) ? 0 : 1;
            if (m_column == SortBySize) {
                wchar_t text[MAX_PATH] = {};
                if (FAILED(m_pidls.GetItemSizeText(pidl, text, MAX_PATH))) return false;
                key.number = CPidlManager::ParseSizeText(text);
            } else if (m_column == SortByModified) {
                FILETIME time{};
                if (FAILED(m_pidls.GetItemModified(pidl, &time))) return false;
                key.number = static_cast<int64_t>(static_cast<uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime);
            } else if (m_column == SortByType) {
                wchar_t text[MAX_PATH] = {};
                if (FAILED(m_pidls.GetTypeName(pidl, text, MAX_PATH))) return false;
                // A handful of distinct words: numbered here, ranked below.
                auto found = std::find(typeWords.begin(), typeWords.end(), text);
                key.number = static_cast<int>(found - typeWords.begin());
                if (found == typeWords.end()) typeWords.emplace_back(text);
            } else if (!AddCollationKey(pidl, key)) {
                return false;
            }
        }
        if (m_column == SortByType) RankTypeWords(typeWords);
        return true;
    }

    // True when entry a goes before entry b under the keys.
    bool Before(size_t a, size_t b, bool ascending) const noexcept {
        const EntryKey& x = ascending ? m_keys[a] : m_keys[b];
        const EntryKey& y = ascending ? m_keys[b] : m_keys[a];
        switch (m_column) {
        case SortBySize:
            // Ascending puts the larger size first.
            return x.number > y.number;
        case SortByType:
        case SortByModified:
            if (x.group != y.group) return x.group < y.group;
            return x.number < y.number;
        default: {
            if (x.group != y.group) return x.group < y.group;
            const uint32_t common = std::min(x.keyBytes, y.keyBytes);
            const int order = std::memcmp(m_arena.data() + x.keyOffset, m_arena.data() + y.keyOffset, common);
            if (order != 0) return order < 0;
            return x.keyBytes < y.keyBytes;
        }
        }
    }

private:
    bool AddCollationKey(LPCITEMIDLIST pidl, EntryKey& key) {
        wchar_t path[MAX_PATH] = {};
        DWORD count = MAX_PATH;
        if (FAILED(m_pidls.GetPath(pidl, path, &count))) return false;
        // The collation CompareIDs' case-blind comparison uses, as bytes that compare the same.
        // Room for the longest name's weights; a key that does not fit sends the sort to
        // CompareIDs alone.
        BYTE bytes[4096];
        const int made = LCMapStringW(LOCALE_USER_DEFAULT, LCMAP_SORTKEY | NORM_IGNORECASE, path, -1,
                                      reinterpret_cast<LPWSTR>(bytes), static_cast<int>(sizeof(bytes)));
        if (made <= 0) return false;
        key.keyOffset = static_cast<uint32_t>(m_arena.size());
        key.keyBytes = static_cast<uint32_t>(made);
        m_arena.insert(m_arena.end(), bytes, bytes + made);
        return true;
    }

    // Replaces each entry's word number by the word's rank among the distinct words, ranked by
    // the same comparison CompareIDs makes of type words.
    void RankTypeWords(const std::vector<std::wstring>& words) {
        std::vector<int> rank(words.size(), 0);
        for (size_t i = 0; i < words.size(); ++i)
            for (size_t j = 0; j < words.size(); ++j)
                if (lstrcmpiW(words[j].c_str(), words[i].c_str()) < 0) ++rank[i];
        for (EntryKey& key : m_keys) key.number = rank[static_cast<size_t>(key.number)];
    }

    const std::vector<unique_pidl>& m_entries;
    const USHORT m_column;
    const CPidlManager& m_pidls;
    std::vector<EntryKey> m_keys;
    std::vector<BYTE> m_arena;
};

void SortByComparisons(std::vector<unique_pidl>& entries, const SortParams& params, EntryComparison compare) {
    std::stable_sort(entries.begin(), entries.end(), [&](const unique_pidl& a, const unique_pidl& b) {
        return compare(a.get(), b.get(), params) < 0;
    });
}

// Known sort columns; anything else sorts as the name does in CompareIDs, which the keys then
// follow as well.
USHORT KeyColumn(USHORT column) noexcept {
    return column == SortByType || column == SortBySize || column == SortByModified ? column
                                                                                 : static_cast<USHORT>(SortByName);
}

}  // namespace

EntrySortPath SortEntries(std::vector<unique_pidl>& entries, const SortParams& params, EntryComparison compare,
                          const CPidlManager& pidls) {
    if (entries.size() < 2) return EntrySortPath::Keys;
    Keys keys(entries, KeyColumn(params.uColumn), pidls);
    if (!keys.Extract()) {
        SortByComparisons(entries, params, compare);
        return EntrySortPath::Comparisons;
    }
    const bool ascending = params.bAscending != FALSE;
    std::vector<uint32_t> order(entries.size());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return keys.Before(a, b, ascending); });

    // CompareIDs confirms the proposal: every neighbouring pair in order, and pairs it finds
    // equal in the order they had before.
    for (size_t i = 0; i + 1 < order.size(); ++i) {
        const int result = compare(entries[order[i]].get(), entries[order[i + 1]].get(), params);
        if (result > 0 || (result == 0 && order[i] > order[i + 1])) {
            SortByComparisons(entries, params, compare);
            return EntrySortPath::Comparisons;
        }
    }
    std::vector<unique_pidl> sorted;
    sorted.reserve(entries.size());
    for (uint32_t index : order) sorted.push_back(std::move(entries[index]));
    entries.swap(sorted);
    return EntrySortPath::Keys;
}

}  // namespace tarven
