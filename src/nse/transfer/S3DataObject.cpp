#include "transfer/S3DataObject.h"

#include "link/Background.h"
#include "link/CommandExchange.h"
#include "module/Messages.h"
#include "module/S3Module.h"
#include "trace/Bug.h"
#include "transfer/S3EnumFormat.h"
#include "transfer/StagingFolder.h"

#include <shlwapi.h>

#include <cstring>

namespace tarven {

FORMATETC PrivateFormat() noexcept {
    return FORMATETC{Module().m_cfNSEDragDrop, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
}

FORMATETC FileListFormat() noexcept { return FORMATETC{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL}; }

bool DownloadToTemp(const std::vector<TransferRecord>& records, HWND owner) {
    // A drag always carries at least one item; with none there is nothing to ask for.
    if (records.empty()) return true;
    CommandRequest request;
    request.Id = CmdS3ToPC;
    // The folder the selection is staged in: every record of one list lies directly in it.
    const std::wstring& first = records.front().LocalPath;
    const size_t slash = first.find_last_of(L'\\');
    request.CurrentDir = slash == std::wstring::npos ? std::wstring() : first.substr(0, slash);
    for (const auto& record : records) {
        ItemRecord item;
        item.Name = MakeS3Path(record.RemotePath);
        request.Items.push_back(std::move(item));
    }
    // A refusal (the companion could not fetch an item) is a failed download: the drop must not
    // go on and hand the drop place the empty placeholders as if they were the items.
    CommandOutcome outcome;
    SendCommand(request, outcome);
    if (outcome.Refused()) ShowRefusal(owner, outcome.refusal);
    return outcome.accepted;
}

HRESULT S3DataObject::Create(S3DataObject** out) noexcept {
    if (!out) return E_POINTER;
    *out = new (std::nothrow) S3DataObject();
    return *out ? S_OK : E_OUTOFMEMORY;
}

S3DataObject* S3DataObject::FromDataObject(IDataObject* data) noexcept {
    if (!data) return nullptr;
    com_ptr<IS3DataObjectPrivate> own;
    if (FAILED(data->QueryInterface(IID_IS3DataObjectPrivate, own.put_void())) || !own) return nullptr;
    // The caller holds the data object for as long as it uses the result.
    return own->Self();
}

S3DataObject::S3DataObject() noexcept = default;

S3DataObject::~S3DataObject() {
    FreeMedia();
    // The last reference is gone: every drop place that took the staged copies is done with them
    // (one that copies in the background holds the object until it has finished).
    // A downloaded tree may be large: it is removed on a thread of the extension's own, so that
    // the window thread that released the object (Explorer's, after a drop) never waits for it.
    if (!m_stagingFolder.empty()) {
        m_stagingHold.reset();
        auto remove = [folder = m_stagingFolder]() { RemoveStagedTree(folder); };
        if (!RunInBackground(remove)) remove();
    }
}

void S3DataObject::FreeMedia() noexcept {
    for (auto& m : m_pMedia) ReleaseStgMedium(&m);
    m_pMedia.clear();
    m_pFormats.clear();
    m_nCount = 0;
}

void S3DataObject::SetTransferList(std::vector<TransferRecord> transfers) {
    m_pTransferList = std::make_unique<std::vector<TransferRecord>>(std::move(transfers));
    // An object the folder gives out (to the clipboard, to the tree's own drag) may reach a PC
    // place without ever meeting a drop source of ours: the file list it hands out must name
    // whole files, so its first taker downloads them (see GetData).
    m_bDownloaded = false;
    m_bDownloadPending = true;
}

HRESULT S3DataObject::_InitFromSelection(LPCITEMIDLIST folderChain, const LPCITEMIDLIST* selection, UINT count,
                                         std::vector<TransferRecord>& transfers) noexcept try {
    const FORMATETC formats[2] = {PrivateFormat(), FileListFormat()};
    STGMEDIUM media[2] = {};
    if (m_stagingFolder.empty()) RETURN_IF_FAILED(NewStagingFolder(m_stagingFolder, m_stagingHold));
    RETURN_IF_FAILED(PidlsToFormats(m_PidlMgr, folderChain, selection, count, media, transfers, m_stagingFolder));
    CreatePlaceholders(transfers);
    const HRESULT hr = _Init(formats, media, 2);
    if (FAILED(hr)) {
        ReleaseStgMedium(&media[0]);
        ReleaseStgMedium(&media[1]);
    }
    return hr;
}
COM_BARRIER_END

HRESULT S3DataObject::_Init(const FORMATETC* formats, const STGMEDIUM* media, int count) noexcept try {
    if (count < 0 || (count > 0 && (!formats || !media))) return E_INVALIDARG;
    Trace().TraceFormats(120, 5000, 81, L"S3DataObject::_Init", formats, media, count);
    FreeMedia();
    m_pFormats.assign(formats, formats + count);
    m_pMedia.assign(media, media + count);   // the blocks now belong to the object
    m_nCount = count;
    m_bDownloaded = true;
    return S_OK;
}
COM_BARRIER_END

int S3DataObject::LookUp(const FORMATETC* format) const noexcept {
    if (!format) return -1;
    for (int i = 0; i < m_nCount; ++i) {
        const FORMATETC& f = m_pFormats[i];
        if ((format->tymed & f.tymed) && format->cfFormat == f.cfFormat && format->dwAspect == f.dwAspect)
            return i;
    }
    return -1;
}

const QITAB* S3DataObject::InterfaceTable() noexcept {
    static const QITAB table[] = {
        QITABENT(S3DataObject, IDataObject),
        QITABENTMULTI2(S3DataObject, IID_IS3DataObjectPrivate, IS3DataObjectPrivate),
        {},
    };
    return table;
}

IFACEMETHODIMP S3DataObject::GetData(FORMATETC* format, STGMEDIUM* medium) noexcept try {
    if (!format || !medium) return E_INVALIDARG;
    const int i = LookUp(format);
    if (i < 0) {
        Trace().TraceFormat(151, 24000, 131, L"S3DataObject::GetData -- LookUp Fail", *format);
        return DV_E_FORMATETC;
    }
    Trace().TraceFormat(151, 4000, 134, L"S3DataObject::GetData -- LookUp Ok", *format);

    const HGLOBAL source = m_pMedia[i].hGlobal;
    const SIZE_T size = GlobalSize(source);
    unique_hglobal copy(GlobalAlloc(GMEM_FIXED, size));
    if (!copy) return E_OUTOFMEMORY;
    const void* bytes = GlobalLock(source);
    if (!bytes) return E_UNEXPECTED;
    std::memcpy(copy.get(), bytes, size);
    GlobalUnlock(source);

    // The file list names the staged files: nobody may receive it before they are whole. Over
    // one of the extension's own places (an internal transfer) nothing is downloaded; a failed
    // or refused download refuses the file list, and the next request tries again.
    if (format->cfFormat == CF_HDROP && m_bDownloadPending && !m_bDownloaded && m_pTransferList) {
        if (!DownloadToTemp(*m_pTransferList, m_owner)) return E_FAIL;
        m_bDownloaded = true;
        m_bDownloadPending = false;
    }

    *medium = STGMEDIUM{};
    medium->tymed = m_pFormats[i].tymed;
    medium->hGlobal = copy.release();
    return S_OK;
}
COM_BARRIER_END

// Nothing in the extension uses it, and writing nothing while claiming success would leave a
// caller's medium meaning something it does not: refuse like the other unsupported calls.
IFACEMETHODIMP S3DataObject::GetDataHere(FORMATETC*, STGMEDIUM*) noexcept { return E_NOTIMPL; }

IFACEMETHODIMP S3DataObject::QueryGetData(FORMATETC* format) noexcept {
    return LookUp(format) >= 0 ? S_OK : DV_E_FORMATETC;
}

IFACEMETHODIMP S3DataObject::GetCanonicalFormatEtc(FORMATETC*, FORMATETC* out) noexcept {
    if (out) out->ptd = nullptr;
    return E_NOTIMPL;
}

IFACEMETHODIMP S3DataObject::SetData(FORMATETC* format, STGMEDIUM* medium, BOOL release) noexcept try {
    if (!format || !medium) return E_INVALIDARG;
    // What callers set are small global blocks ("Preferred DropEffect" and the shell's other
    // notes between the two ends of a paste). The selection's own two formats stay as they are.
    if (format->tymed != TYMED_HGLOBAL || medium->tymed != TYMED_HGLOBAL || !medium->hGlobal ||
        format->dwAspect != DVASPECT_CONTENT || format->ptd)
        return DV_E_FORMATETC;
    if (format->cfFormat == CF_HDROP || format->cfFormat == Module().m_cfNSEDragDrop) return E_ACCESSDENIED;

    STGMEDIUM kept{};
    kept.tymed = TYMED_HGLOBAL;
    if (release) {
        kept.hGlobal = medium->hGlobal;
    } else {
        const SIZE_T size = GlobalSize(medium->hGlobal);
        unique_hglobal copy(GlobalAlloc(GMEM_MOVEABLE, size ? size : 1));
        if (!copy) return E_OUTOFMEMORY;
        const void* from = GlobalLock(medium->hGlobal);
        void* to = GlobalLock(copy.get());
        if (!from || !to) {
            if (from) GlobalUnlock(medium->hGlobal);
            if (to) GlobalUnlock(copy.get());
            return E_UNEXPECTED;
        }
        std::memcpy(to, from, size);
        GlobalUnlock(copy.get());
        GlobalUnlock(medium->hGlobal);
        kept.hGlobal = copy.release();
    }
    FORMATETC stored{format->cfFormat, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    const int i = LookUp(&stored);
    if (i >= 0) {
        ReleaseStgMedium(&m_pMedia[i]);
        m_pMedia[i] = kept;
        return S_OK;
    }
    try {
        m_pFormats.push_back(stored);
        m_pMedia.push_back(kept);
    } catch (...) {
        if (m_pFormats.size() > m_pMedia.size()) m_pFormats.pop_back();
        // A failed call takes nothing over: a block handed over stays the caller's, a copy goes.
        if (!release) GlobalFree(kept.hGlobal);
        return E_OUTOFMEMORY;
    }
    m_nCount = static_cast<int>(m_pFormats.size());
    return S_OK;
}
COM_BARRIER_END

IFACEMETHODIMP S3DataObject::EnumFormatEtc(DWORD direction, IEnumFORMATETC** out) noexcept try {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (direction != DATADIR_GET) return E_NOTIMPL;
    S3EnumFormat* raw = nullptr;
    RETURN_IF_FAILED(S3EnumFormat::Create(&raw));
    com_ptr<S3EnumFormat> enumerator = com_ptr<S3EnumFormat>::copy(raw);
    RETURN_IF_FAILED(enumerator->_Init(m_pFormats.data(), static_cast<UINT>(m_nCount)));
    return enumerator->QueryInterface(IID_IEnumFORMATETC, reinterpret_cast<void**>(out));
}
COM_BARRIER_END

IFACEMETHODIMP S3DataObject::DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) noexcept { return E_NOTIMPL; }
IFACEMETHODIMP S3DataObject::DUnadvise(DWORD) noexcept { return E_NOTIMPL; }
IFACEMETHODIMP S3DataObject::EnumDAdvise(IEnumSTATDATA**) noexcept { return E_NOTIMPL; }

}  // namespace tarven
