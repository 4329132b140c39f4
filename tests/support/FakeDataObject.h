// A data object of another program, for drop targets: offers the formats it is given (global
// memory blocks), hands out a copy of a block on each GetData and counts the calls. It answers
// only IUnknown and IDataObject, like a proxy for a data object of another process would.
//
//   auto data = test::FakeDataObject::Make();
//   data->Offer(CF_HDROP, test::DropFilesBlock({L"C:\\x\\a.txt"}));
//   target->DragEnter(data.get(), MK_LBUTTON, {}, &effect);
#pragma once

#include "module/Common.h"

#include <objidl.h>

#include <string>
#include <vector>

namespace tarven::test {

class FakeDataObject final : public IDataObject {
public:
    static com_ptr<FakeDataObject> Make();

    // Offers the block (the object takes it) under the clipboard format, as TYMED_HGLOBAL.
    void Offer(CLIPFORMAT format, HGLOBAL block);
    // Every GetData fails with this code (QueryGetData still answers S_OK for offered formats).
    void FailGetData(HRESULT hr) noexcept { m_getDataFailure = hr; }
    int GetDataCalls() const noexcept { return m_getDataCalls; }

    IFACEMETHODIMP QueryInterface(REFIID riid, void** ppv) noexcept override;
    IFACEMETHODIMP_(ULONG) AddRef() noexcept override;
    IFACEMETHODIMP_(ULONG) Release() noexcept override;

    IFACEMETHODIMP GetData(FORMATETC* format, STGMEDIUM* medium) noexcept override;
    IFACEMETHODIMP GetDataHere(FORMATETC*, STGMEDIUM*) noexcept override { return E_NOTIMPL; }
    IFACEMETHODIMP QueryGetData(FORMATETC* format) noexcept override;
    IFACEMETHODIMP GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) noexcept override { return E_NOTIMPL; }
    IFACEMETHODIMP SetData(FORMATETC*, STGMEDIUM*, BOOL) noexcept override { return E_NOTIMPL; }
    IFACEMETHODIMP EnumFormatEtc(DWORD, IEnumFORMATETC**) noexcept override { return E_NOTIMPL; }
    IFACEMETHODIMP DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) noexcept override { return E_NOTIMPL; }
    IFACEMETHODIMP DUnadvise(DWORD) noexcept override { return E_NOTIMPL; }
    IFACEMETHODIMP EnumDAdvise(IEnumSTATDATA**) noexcept override { return E_NOTIMPL; }

private:
    FakeDataObject() = default;
    ~FakeDataObject();
    int Find(const FORMATETC* format) const noexcept;

    ULONG m_cRef = 0;
    std::vector<std::pair<CLIPFORMAT, HGLOBAL>> m_blocks;
    HRESULT m_getDataFailure = S_OK;
    int m_getDataCalls = 0;
};

// A CF_HDROP block (DROPFILES, wide paths) of these paths, in order.
HGLOBAL DropFilesBlock(const std::vector<std::wstring>& paths);
// A movable global block holding exactly these bytes.
HGLOBAL BlockOf(const std::vector<BYTE>& bytes);

}  // namespace tarven::test
