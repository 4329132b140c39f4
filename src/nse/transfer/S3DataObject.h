// The extension's data object: one selection of S3 items in the private identifier format and
// the CF_HDROP staging list, and the bookkeeping that decides when the items are downloaded.
#pragma once

#include "module/ComObject.h"
#include "module/Common.h"
#include "pidl/PidlManager.h"
#include "transfer/TransferFormats.h"

#include <objidl.h>

#include <vector>

namespace tarven {

// {1DD41385-5464-42AB-B4D0-1676364CD2E4}: answered only by an S3DataObject of this process.
// A proxy for another process's data object never answers it (COM cannot marshal an interface
// it has never heard of), so a drag from another Explorer process is never taken for our own.
inline constexpr IID IID_IS3DataObjectPrivate = {
    0x1dd41385, 0x5464, 0x42ab, {0xb4, 0xd0, 0x16, 0x76, 0x36, 0x4c, 0xd2, 0xe4}};

class S3DataObject;

struct IS3DataObjectPrivate : public IUnknown {
    virtual S3DataObject* Self() noexcept = 0;
};

class S3DataObject final : public ComObject<S3DataObject, IDataObject, IS3DataObjectPrivate> {
public:
    // Count 0 and one module lock; the caller takes the first reference.
    static HRESULT Create(S3DataObject** out) noexcept;
    // The object behind an IDataObject when it is one of ours in this process, else null.
    // No reference is added.
    static S3DataObject* FromDataObject(IDataObject* data) noexcept;

    // Setup by the creators.
    HRESULT _InitFromSelection(LPCITEMIDLIST folderChain, const LPCITEMIDLIST* selection, UINT count,
                               std::vector<TransferRecord>& transfers) noexcept;
    HRESULT _Init(const FORMATETC* formats, const STGMEDIUM* media, int count) noexcept;
    int LookUp(const FORMATETC* format) const noexcept;

    // Download bookkeeping (see GetData).
    bool m_bDownloaded = false;
    bool m_bDownloadPending = false;
    // Hands the selection's transfer list to the object (the folder does, when it gives the
    // object out).
    void SetTransferList(std::vector<TransferRecord> transfers);
    const std::vector<TransferRecord>* TransferList() const noexcept { return m_pTransferList.get(); }
    int Count() const noexcept { return m_nCount; }
    // The folder of its own the selection is staged in (with its trailing backslash; empty
    // before _InitFromSelection). It and everything in it go with the object's last reference.
    const std::wstring& StagingFolder() const noexcept { return m_stagingFolder; }
    // The window the object was made for (the view of a drag, the window a Copy came from): a
    // refused download is reported in a box it owns. May be null; checked before use.
    void SetOwner(HWND owner) noexcept { m_owner = owner; }
    HWND Owner() const noexcept { return m_owner; }

    // The interfaces QueryInterface answers for.
    static const QITAB* InterfaceTable() noexcept;

    // IDataObject
    IFACEMETHODIMP GetData(FORMATETC* format, STGMEDIUM* medium) noexcept override;
    IFACEMETHODIMP GetDataHere(FORMATETC* format, STGMEDIUM* medium) noexcept override;
    IFACEMETHODIMP QueryGetData(FORMATETC* format) noexcept override;
    IFACEMETHODIMP GetCanonicalFormatEtc(FORMATETC* in, FORMATETC* out) noexcept override;
    IFACEMETHODIMP SetData(FORMATETC* format, STGMEDIUM* medium, BOOL release) noexcept override;
    IFACEMETHODIMP EnumFormatEtc(DWORD direction, IEnumFORMATETC** out) noexcept override;
    IFACEMETHODIMP DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) noexcept override;
    IFACEMETHODIMP DUnadvise(DWORD) noexcept override;
    IFACEMETHODIMP EnumDAdvise(IEnumSTATDATA**) noexcept override;

    // IS3DataObjectPrivate
    S3DataObject* Self() noexcept override { return this; }

private:
    S3DataObject() noexcept;
    ~S3DataObject();
    void FreeMedia() noexcept;

    CPidlManager m_PidlMgr;
    std::vector<FORMATETC> m_pFormats;
    std::vector<STGMEDIUM> m_pMedia;
    int m_nCount = 0;
    std::unique_ptr<std::vector<TransferRecord>> m_pTransferList;
    std::wstring m_stagingFolder;
    unique_handle m_stagingHold;
    HWND m_owner = nullptr;
};

// The two descriptors every selection is offered in, in this order.
FORMATETC PrivateFormat() noexcept;   // "NSEDRAGDROP"
FORMATETC FileListFormat() noexcept;  // CF_HDROP

// Asks the companion to store every item of the list in the folder the list is staged in (the
// records' LocalPath all lie directly in one folder below the staging folder); blocks until it
// has answered. True when the companion carried it out; a refusal is shown in a box owned by
// `owner`'s top-level window.
bool DownloadToTemp(const std::vector<TransferRecord>& records, HWND owner = nullptr);

}  // namespace tarven
