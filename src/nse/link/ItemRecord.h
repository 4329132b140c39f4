// One entry of a folder listing, exactly as the companion reported it. No field is interpreted
// here: the identifier builder and the folder decide what the texts mean.
#pragma once

#include <string>
#include <vector>

namespace tarven {

struct ItemRecord {
    std::wstring Name;
    std::wstring LastModified;
    std::wstring ETag;
    std::wstring Size;
    std::wstring Folder;   // "1" folder, "2" file, anything else a bucket

    bool operator==(const ItemRecord&) const = default;
};

// One page of a listing. More is the number of the next page, 0 on the last page, and -1 when
// the answer carried no paging value (or could not be read at all).
struct ListingPage {
    int More = -1;
    std::vector<ItemRecord> Items;
};

// The three texts of a command answer; empty unless the answer carries them.
struct CommandResult {
    std::wstring Summary;
    std::wstring ErrorDetails;
    std::wstring Value;
};

}  // namespace tarven
