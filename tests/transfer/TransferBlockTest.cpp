// The reader of dropped file lists: the block comes from another process, so everything in it
// is read within its size, whatever its header and terminators claim.
#include "transfer/TransferBlock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace tarven;

namespace {

// Builds a CF_HDROP block: a 20-byte header with the offset at byte 0 and the wide flag at byte
// 16, then the paths. The paths always start at byte 20, so another offset makes the header lie
// about them.
std::vector<BYTE> FileList(const std::vector<std::wstring>& paths, bool wide = true, uint32_t offset = 20) {
    std::vector<BYTE> block(20, 0);
    const uint32_t fWide = wide ? 1 : 0;
    std::memcpy(block.data(), &offset, 4);
    std::memcpy(block.data() + 16, &fWide, 4);
    for (const std::wstring& path : paths) {
        for (wchar_t c : path) {
            // Wide characters go in low byte first. The ANSI form keeps just the low byte, which
            // suits the plain ASCII paths used here.
            block.push_back(static_cast<BYTE>(c & 0xFF));
            if (wide) block.push_back(static_cast<BYTE>(c >> 8));
        }
        block.insert(block.end(), wide ? 2 : 1, 0);
    }
    // An empty path ends the list.
    block.insert(block.end(), wide ? 2 : 1, 0);
    return block;
}

}  // namespace

TEST(ReadFileList, WellFormedListsInBothForms) {
    const std::vector<std::wstring> two = {L"C:\\a.txt", L"C:\\dir\\b"};
    const std::wstring longPath = L"C:\\" + std::wstring(400, L'p');
    const struct {
        const char* what;
        std::vector<BYTE> block;
        std::vector<std::wstring> paths;
    } cases[] = {
        {"wide", FileList(two), two},
        {"ANSI", FileList(two, false), two},
        {"a path longer than MAX_PATH", FileList({longPath}), {longPath}},
        {"no paths at all", FileList({}), {}},
    };
    for (const auto& c : cases) {
        // The old entry shows that the result replaces what the vector held.
        std::vector<std::wstring> paths = {L"stale"};
        EXPECT_EQ(ReadFileList(c.block.data(), c.block.size(), paths), S_OK) << c.what;
        EXPECT_EQ(paths, c.paths) << c.what;
    }
}

TEST(ReadFileList, ABlockThatPointsOrRunsPastItsSizeIsRefused) {
    // Each path has 8 characters and a terminator, so the block is 20 + 2 * 18 + 2 = 58 bytes. The
    // cuts below leave 56, 30 and 57; at 30 only five characters of the first path remain.
    std::vector<BYTE> whole = FileList({L"C:\\a.txt", L"C:\\b.txt"});
    std::vector<BYTE> noListEnd = whole;
    noListEnd.resize(noListEnd.size() - 2);           // the empty path that ends the list is missing
    std::vector<BYTE> cutInPath = whole;
    cutInPath.resize(30);                             // inside the first path
    std::vector<BYTE> oddWideEnd = whole;
    oddWideEnd.resize(oddWideEnd.size() - 1);         // half a wide terminator
    const struct {
        const char* what;
        std::vector<BYTE> block;
    } cases[] = {
        {"shorter than the header", std::vector<BYTE>(19, 0)},
        {"offset past the block (seen: 1 MiB past a 137-byte block)", FileList({L"C:\\a"}, true, 0x100014)},
        {"offset inside the header", FileList({L"C:\\a"}, true, 8)},
        {"no end of list", noListEnd},
        {"cut inside a path", cutInPath},
        {"half a terminator", oddWideEnd},
    };
    for (const auto& c : cases) {
        std::vector<std::wstring> paths = {L"stale"};
        EXPECT_EQ(ReadFileList(c.block.data(), c.block.size(), paths), E_INVALIDARG) << c.what;
        // A refused block must also clear the vector, even when its first paths could be read, as
        // in the block without its list end.
        EXPECT_TRUE(paths.empty()) << c.what;
    }
}
