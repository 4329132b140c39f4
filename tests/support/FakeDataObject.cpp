/*
 * Holds a list of format and global-memory pairs and serves them through the COM data-transfer
 * interface. Offer fills the list, Find decides whether a request matches an entry, and both
 * GetData and QueryGetData go by its answer. BlockOf and DropFilesBlock build blocks that suit
 * Offer. The object owns the offered blocks until its last Release, while the copies from GetData
 * belong to the caller.
 */
#include "support/FakeDataObject.h"

#include <shlobj.h>

#include <cstring>

namespace tarven::test {

// A new object has a count of 0, so it needs a reference taken here before anything can Release
// it.
com_ptr<FakeDataObject> FakeDataObject::Make() { return com_ptr<FakeDataObject>::copy(new FakeDataObject()); }

FakeDataObject::~FakeDataObject() {
    for (auto& [format, block] : m_blocks) GlobalFree(block);
}

void FakeDataObject::Offer(CLIPFORMAT format, HGLOBAL block) { m_blocks.emplace_back(format, block); }

int FakeDataObject::Find(const FORMATETC* format) const noexcept {
    if (!format || !(format->tymed & TYMED_HGLOBAL) || format->dwAspect != DVASPECT_CONTENT) return -1;
    // The first match wins: a second block offered under the same format is not handed out, but
    // the destructor still frees it.
    for (size_t i = 0; i < m_blocks.size(); ++i)
        if (m_blocks[i].first == format->cfFormat) return static_cast<int>(i);
    return -1;
}

IFACEMETHODIMP FakeDataObject::QueryInterface(REFIID riid, void** ppv) noexcept {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IDataObject)) return E_NOINTERFACE;
    *ppv = static_cast<IDataObject*>(this);
    AddRef();
    return S_OK;
}

IFACEMETHODIMP_(ULONG) FakeDataObject::AddRef() noexcept { return ++m_cRef; }

IFACEMETHODIMP_(ULONG) FakeDataObject::Release() noexcept {
    const ULONG left = --m_cRef;
    if (left == 0) delete this;
    return left;
}

IFACEMETHODIMP FakeDataObject::GetData(FORMATETC* format, STGMEDIUM* medium) noexcept {
    // Counted before the checks, so refused and failing calls are included.
    ++m_getDataCalls;
    if (!format || !medium) return E_INVALIDARG;
    if (FAILED(m_getDataFailure)) return m_getDataFailure;
    const int i = Find(format);
    if (i < 0) return DV_E_FORMATETC;
    const HGLOBAL source = m_blocks[i].second;
    const SIZE_T size = GlobalSize(source);
    HGLOBAL copy = GlobalAlloc(GMEM_MOVEABLE, size);
    if (!copy) return E_OUTOFMEMORY;
    std::memcpy(GlobalLock(copy), GlobalLock(source), size);
    GlobalUnlock(source);
    GlobalUnlock(copy);
    *medium = STGMEDIUM{};
    // The value-initialised medium leaves pUnkForRelease null, so ReleaseStgMedium frees the copy
    // itself.
    medium->tymed = TYMED_HGLOBAL;
    medium->hGlobal = copy;
    return S_OK;
}

IFACEMETHODIMP FakeDataObject::QueryGetData(FORMATETC* format) noexcept {
    return Find(format) >= 0 ? S_OK : DV_E_FORMATETC;
}

HGLOBAL DropFilesBlock(const std::vector<std::wstring>& paths) {
    std::vector<BYTE> bytes(sizeof(DROPFILES), 0);
    DROPFILES header{};
    header.pFiles = sizeof(DROPFILES);
    header.fWide = TRUE;
    std::memcpy(bytes.data(), &header, sizeof header);
    for (const auto& path : paths) {
        const BYTE* p = reinterpret_cast<const BYTE*>(path.c_str());
        // The + 1 takes in the terminator: a 4-character path adds 5 * 2 = 10 bytes.
        bytes.insert(bytes.end(), p, p + (path.size() + 1) * sizeof(wchar_t));
    }
    // These two bytes form the empty wide string that ends the list, even when there are no paths.
    bytes.push_back(0);
    bytes.push_back(0);
    return BlockOf(bytes);
}

HGLOBAL BlockOf(const std::vector<BYTE>& bytes) {
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
    if (!block) return nullptr;
    if (!bytes.empty()) std::memcpy(GlobalLock(block), bytes.data(), bytes.size());
    GlobalUnlock(block);
    return block;
}

}  // namespace tarven::test
