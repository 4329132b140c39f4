// Dropped blocks: the private "NSEDRAGDROP" block and CF_HDROP, as another process hands them
// over. The block's GlobalSize is the one thing a reader can trust; the content lies about
// itself (sizes, offsets, the file list's end), and the block may be smaller than its content
// claims or larger, with garbage after it. In memory: the product's readers against an
// independent one. Through the folder, for a sample: the folder's drop operations, with a fake
// companion that records what the drop asked for.
#include "Fuzz.h"
#include "SurfaceSupport.h"

#include "folder/S3NSEFolder.h"
#include "protocol/Guids.h"
#include "module/S3Module.h"
#include "support/FakeCompanion.h"
#include "support/TestSupport.h"
#include "transfer/TransferBlock.h"

#include <cstring>

namespace tarven::fuzz {

namespace {

Bytes OwnItem(const std::wstring& name, const wchar_t* folder) {
    ItemRecord record;
    record.Name = name;
    record.Folder = folder;
    return fuzz::OwnItem(record);
}

std::wstring PlainName(Rng& rng) {
    std::wstring name;
    for (size_t i = 0, n = 1 + rng.Below(12); i < n; ++i) name += static_cast<wchar_t>(L'a' + rng.Below(26));
    return name;
}

// The private block: full lists (shell item, bucket, folders, item) back to back, then an empty
// list. Kind byte 'N'.
Bytes MakePrivateBlock(Rng& rng) {
    Bytes block;
    for (size_t i = 0, n = 1 + rng.Below(4); i < n; ++i) {
        if (!rng.OneIn(4)) {
            const Bytes shell = ShellItem();
            block.insert(block.end(), shell.begin(), shell.end());
        }
        const Bytes bucket = OwnItem(L"src", L"3");
        block.insert(block.end(), bucket.begin(), bucket.end());
        for (size_t d = 0, depth = rng.Below(3); d < depth; ++d) {
            const Bytes folder = OwnItem(PlainName(rng), L"1");
            block.insert(block.end(), folder.begin(), folder.end());
        }
        const Bytes item = OwnItem(rng.OneIn(3) ? RandomName(rng) : PlainName(rng), rng.OneIn(2) ? L"2" : L"1");
        block.insert(block.end(), item.begin(), item.end());
        block.insert(block.end(), {0, 0, 0});
    }
    block.insert(block.end(), {0, 0, 0});
    return block;
}

// CF_HDROP: the DROPFILES header, the paths wide or ANSI, the empty path. Kind byte 'H'.
Bytes MakeFileList(Rng& rng) {
    const bool wide = !rng.OneIn(4);
    Bytes block(20, 0);
    const uint32_t offset = 20, fWide = wide ? 1 : 0;
    std::memcpy(block.data(), &offset, 4);
    std::memcpy(block.data() + 16, &fWide, 4);
    for (size_t i = 0, n = 1 + rng.Below(5); i < n; ++i) {
        std::wstring path = L"C:\\users\\" + PlainName(rng) + L"\\" + PlainName(rng) + L".txt";
        if (rng.OneIn(10)) path = L"C:\\" + std::wstring(300 + rng.Below(800), L'p');   // longer than MAX_PATH
        for (wchar_t c : path) {
            if (wide) block.insert(block.end(), {static_cast<uint8_t>(c & 0xFF), static_cast<uint8_t>(c >> 8)});
            else block.push_back(static_cast<uint8_t>(c));
        }
        block.insert(block.end(), wide ? 2 : 1, 0);
    }
    block.insert(block.end(), wide ? 2 : 1, 0);
    return block;
}

// The independent reading of a private block: what the product's reader must agree with.
bool SplitReference(const uint8_t* block, size_t size, size_t& lists) {
    lists = 0;
    size_t pos = 0;
    for (;;) {
        if (pos + 2 > size) return false;
        WORD cb;
        std::memcpy(&cb, block + pos, 2);
        if (cb == 0) return true;
        for (;;) {
            if (pos + 2 > size) return false;
            std::memcpy(&cb, block + pos, 2);
            if (cb == 0) break;
            if (cb < 2 || pos + cb > size) return false;
            pos += cb;
        }
        if (pos + 3 > size) return false;
        pos += 3;
        ++lists;
    }
}

// The block as another process hands it over: GlobalSize exactly as the case says (the input's
// length after the kind byte), which may cut the content or carry garbage after it.
unique_hglobal MakeGlobal(const Bytes& input) {
    const size_t size = input.size() > 1 ? input.size() - 1 : 0;
    unique_hglobal block(GlobalAlloc(GMEM_MOVEABLE, size ? size : 1));
    if (!block) throw std::bad_alloc();
    void* bytes = GlobalLock(block.get());
    if (size) std::memcpy(bytes, input.data() + 1, size);
    GlobalUnlock(block.get());
    return block;
}

Bytes Generate(Rng& rng, bool& mutated) {
    const bool fileList = rng.OneIn(2);
    Bytes block = fileList ? MakeFileList(rng) : MakePrivateBlock(rng);
    mutated = !rng.OneIn(4);
    if (mutated) {
        MutateBytes(rng, block);
        // GlobalSize lying either way: the content cut short of its own end, or trailing bytes.
        if (rng.OneIn(3)) {
            if (rng.OneIn(2)) block.resize(block.size() ? rng.Below(block.size()) : 0);
            else
                for (size_t i = 0, n = 1 + rng.Below(64); i < n; ++i) block.push_back(static_cast<uint8_t>(rng.Next()));
        }
    }
    block.insert(block.begin(), fileList ? 'H' : 'N');
    return block;
}

class DropSurface final : public Surface {
public:
    const char* Name() const override { return "drops"; }

    Verdict Run(Rng& rng, CaseContext& ctx) override {
        bool mutated = false;
        ctx.input = Generate(rng, mutated);
        return Read(ctx.input, !mutated);
    }
    Verdict Replay(const Bytes& input) override { return Read(input, false); }

private:
    Verdict Read(const Bytes& input, bool valid) {
        if (input.empty()) return Verdict::Pass();
        unique_hglobal block = MakeGlobal(input);
        const SIZE_T size = GlobalSize(block.get());
        const auto* bytes = static_cast<const BYTE*>(GlobalLock(block.get()));
        Verdict v = Verdict::Pass();
        if (input[0] == 'H') {
            std::vector<std::wstring> expected, paths;
            const bool wellFormed = ParseDropFiles(bytes, size, expected);
            const HRESULT hr = ReadFileList(bytes, size, paths);
            if (wellFormed != SUCCEEDED(hr)) v = Verdict::Fail("the file-list reader disagrees on whether the block is well formed");
            else if (wellFormed && paths != expected) v = Verdict::Fail("the file-list reader gave other paths");
            else if (valid && !wellFormed) v = Verdict::Fail("a well-formed file list was refused");
        } else {
            std::vector<LPCITEMIDLIST> lists;
            size_t expected = 0;
            const bool wellFormed = SplitReference(bytes, size, expected);
            const HRESULT hr = SplitIdentifierBlock(bytes, size, lists);
            if (wellFormed != SUCCEEDED(hr)) v = Verdict::Fail("the private-block reader disagrees on whether the block is well formed");
            else if (wellFormed && lists.size() != expected) v = Verdict::Fail("the private-block reader found another number of lists");
            else if (valid && !wellFormed) v = Verdict::Fail("a well-formed private block was refused");
        }
        GlobalUnlock(block.get());
        return v;
    }
};

// The folder's own drop operations on the same blocks, each ending in one request to a fake
// companion when the block is well formed, and in a failure with nothing sent when it is not.
class DropFolderSurface final : public Surface {
public:
    const char* Name() const override { return "drops-folder"; }
    bool UsesPipe() const override { return true; }

    bool Prepare(std::string&) override {
        test::EnsureModule();
        Module().m_pidlRoot.reset();
        m_rootBytes = ShellItem();
        m_rootBytes.insert(m_rootBytes.end(), {0, 0});
        S3NSEFolder* raw = nullptr;
        if (FAILED(S3NSEFolder::Create(&raw))) return false;
        m_root = com_ptr<S3NSEFolder>::copy(raw);
        m_root->Initialize(reinterpret_cast<PCIDLIST_ABSOLUTE>(m_rootBytes.data()));
        m_bucketItem = OwnItem(L"bk", L"3");
        m_bucketItem.insert(m_bucketItem.end(), {0, 0});
        com_ptr<IShellFolder> bound;
        if (FAILED(m_root->BindToObject(reinterpret_cast<PCUIDLIST_RELATIVE>(m_bucketItem.data()), nullptr,
                                        IID_IShellFolder, bound.put_void())))
            return false;
        m_bucket = com_ptr<S3NSEFolder>::copy(static_cast<S3NSEFolder*>(bound.get()));
        NewCompanion();
        return true;
    }
    void Finish() override {
        m_companion.reset();
        m_bucket.reset();
        m_root.reset();
    }

    Verdict Run(Rng& rng, CaseContext& ctx) override {
        bool mutated = false;
        ctx.input = Generate(rng, mutated);
        return Drop(ctx.input, !mutated);
    }
    Verdict Replay(const Bytes& input) override { return Drop(input, false); }

private:
    // The fake keeps every request it read: a fresh one now and then keeps looking at them cheap.
    void NewCompanion() {
        m_companion.reset();
        m_companion = std::make_unique<test::FakeCompanion>(2);
        m_companion->SetResponder([](const std::wstring&) {
            return test::FakeReply::Answer(L"<Results><Summary>ok</Summary><Value/></Results>");
        });
    }

    Verdict Drop(const Bytes& input, bool valid) {
        if (input.empty()) return Verdict::Pass();
        if (++m_cases % 200 == 0) NewCompanion();
        unique_hglobal block = MakeGlobal(input);
        const SIZE_T size = GlobalSize(block.get());
        const size_t before = m_companion->Requests().size();
        bool wellFormed = false;
        size_t items = 0;
        HRESULT hr;
        {
            const auto* bytes = static_cast<const BYTE*>(GlobalLock(block.get()));
            std::vector<std::wstring> paths;
            if (input[0] == 'H') {
                wellFormed = ParseDropFiles(bytes, size, paths);
                items = paths.size();
            } else {
                wellFormed = SplitReference(bytes, size, items);
            }
            GlobalUnlock(block.get());
        }
        // Dropped on the bucket's background: no target item.
        if (input[0] == 'H') hr = m_bucket->_DoDrop_HDROP(block.get(), DROPEFFECT_COPY, nullptr);
        else hr = m_bucket->_DoDrop_NSEDRAGDROP(block.get(), DROPEFFECT_COPY, nullptr);
        // A drop returns once its request is written; the companion's thread may not have read
        // it yet on a busy machine.
        if (SUCCEEDED(hr)) m_companion->WaitForRequests(before + 1, 5000);
        const std::vector<std::wstring> requests = m_companion->Requests();
        const size_t sent = requests.size() - before;
        if (sent > 1) return Verdict::Fail("one drop sent more than one request");
        if (!wellFormed && sent) return Verdict::Fail("a malformed block was acted on");
        if (sent && FAILED(hr)) return Verdict::Fail("a drop that was carried out reported a failure");
        if (sent) {
            size_t details = 0;
            for (size_t at = 0; (at = requests.back().find(L"<Details>", at)) != std::wstring::npos; ++at) ++details;
            // One Details per item plus the target's.
            if (details != items + 1) return Verdict::Fail("the request does not carry each dropped item once");
        }
        if (valid && input[0] == 'H' && !sent) return Verdict::Fail("a well-formed file list was not uploaded");
        return Verdict::Pass();
    }

    Bytes m_rootBytes;
    Bytes m_bucketItem;
    com_ptr<S3NSEFolder> m_root;
    com_ptr<S3NSEFolder> m_bucket;
    std::unique_ptr<test::FakeCompanion> m_companion;
    uint64_t m_cases = 0;
};

}  // namespace

std::unique_ptr<Surface> MakeDropSurface() { return std::make_unique<DropSurface>(); }
std::unique_ptr<Surface> MakeDropFolderSurface() { return std::make_unique<DropFolderSurface>(); }

}  // namespace tarven::fuzz
