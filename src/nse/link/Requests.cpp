#include "link/Requests.h"

#include "protocol/XmlText.h"

namespace tarven {

namespace {

using namespace xml;

// The request texts are assembled piece by piece: fixed pieces as they stand, values escaped.
class RequestText {
public:
    // "<TarvenNSE><Command>name</Command>"
    explicit RequestText(CommandId id) {
        Open(kRequest).Open(kCommand).Fixed(CommandText(id)).Close(kCommand);
    }
    RequestText& Fixed(const wchar_t* piece) {
        m_text += piece;
        return *this;
    }
    RequestText& Value(std::wstring_view value) {
        AppendXmlText(m_text, value, XmlTextForm::Exact);
        return *this;
    }
    RequestText& Open(const wchar_t* element) {
        AppendStartTag(m_text, element);
        return *this;
    }
    RequestText& Close(const wchar_t* element) {
        AppendEndTag(m_text, element);
        return *this;
    }
    // "<Details><Loc>loc</Loc>": the start of one details element.
    RequestText& Details(const wchar_t* loc) { return Open(kDetails).Open(kLoc).Fixed(loc).Close(kLoc); }
    // "<element>value</element>", the value escaped.
    RequestText& Element(const wchar_t* element, std::wstring_view value) { return Open(element).Value(value).Close(element); }
    // The end of the request.
    std::wstring Finish() { return Close(kRequest).Take(); }
    std::wstring Take() { return std::move(m_text); }

private:
    std::wstring m_text;
};

std::wstring UploadForm(const CommandRequest& request) {
    RequestText text(CmdPCToS3);
    for (const ItemRecord& item : request.Items)
        text.Details(kLocPC).Element(kFolder, item.Folder).Element(kName, item.Name).Close(kDetails);
    text.Details(kLocS3).Open(kCurrentDir).Fixed(kS3RootMarker).Value(request.CurrentDir).Fixed(L"/").Close(kCurrentDir);
    return text.Close(kDetails).Finish();
}

// S3ToPC, S3ToS3, S3Move: the target, then each item.
std::wstring TransferForm(const CommandRequest& request) {
    RequestText text(request.Id);
    text.Details(kLocPC).Element(kCurrentDir, request.CurrentDir).Close(kDetails);
    for (const ItemRecord& item : request.Items) text.Details(kLocS3).Element(kName, item.Name).Close(kDetails);
    return text.Finish();
}

// S3MkDir, S3Open, S3ReadACL.
std::wstring SingleItemForm(const CommandRequest& request) {
    RequestText text(request.Id);
    text.Details(kLocS3).Element(kCurrentDir, request.CurrentDir);
    // Callers always give one item; a missing one is sent as an empty name rather than read.
    text.Element(kName, request.Items.empty() ? std::wstring_view() : std::wstring_view(request.Items.front().Name));
    return text.Close(kDetails).Finish();
}

// The item's path, then its new plain name.
std::wstring RenameForm(const CommandRequest& request) {
    RequestText text(CmdS3Rename);
    text.Details(kLocS3).Element(kName, request.Items.empty() ? std::wstring_view() : std::wstring_view(request.Items.front().Name));
    text.Close(kDetails).Details(kLocS3).Element(kName, request.NewName).Close(kDetails);
    return text.Finish();
}

// The empty PC element, then each item with the directory, and the end of the request.
std::wstring AppendItemDetails(RequestText& text, const CommandRequest& request) {
    text.Details(kLocPC).Element(kCurrentDir, L"").Close(kDetails);
    for (const ItemRecord& item : request.Items) {
        text.Details(kLocS3).Element(kCurrentDir, request.CurrentDir).Element(kName, item.Name).Close(kDetails);
    }
    return text.Finish();
}

// S3Delete, S3WriteACL, S3ExternalBuckets, S3Display, S3CloudFront, Synch.
std::wstring ItemListForm(const CommandRequest& request) {
    RequestText text(request.Id);
    return AppendItemDetails(text, request);
}

// The item-list form with the asking window first. The handle travels as its decimal value:
// window handles are 32-bit values in every process, 32-bit or 64-bit.
std::wstring OwnedItemListForm(const CommandRequest& request) {
    RequestText text(request.Id);
    const auto owner = static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(request.Owner) & 0xFFFFFFFFu);
    text.Open(kOwner).Fixed(std::to_wstring(owner).c_str()).Close(kOwner);
    // A link question without items asks nothing about items: no Details at all.
    if (request.Id == CmdS3CopyLink && request.Items.empty()) return text.Finish();
    return AppendItemDetails(text, request);
}

std::wstring DirectoryForm(const CommandRequest& request) {
    RequestText text(CmdS3DlgNewFolderName);
    text.Details(kLocS3).Element(kCurrentDir, request.CurrentDir).Close(kDetails);
    return text.Finish();
}

// S3RemoteTreeFolderName: the command alone.
std::wstring CommandAloneForm(const CommandRequest& request) {
    RequestText text(request.Id);
    return text.Finish();
}

}  // namespace

std::wstring MakeS3Path(std::wstring relativePath) {
    return kS3RootMarker + std::move(relativePath);
}

std::wstring MakeS3DirPath(std::wstring relativePath) {
    // Without this case the root would come out as "/$//".
    if (relativePath.empty()) return kS3RootMarker;
    return kS3RootMarker + std::move(relativePath) + L"/";
}

std::wstring BuildListRequest(const std::wstring& folderPath, int more) {
    RequestText text(CmdList);
    text.Details(kLocS3).Open(kName).Fixed(kS3RootMarker);
    if (folderPath != kS3RootMarker) text.Value(folderPath).Fixed(L"/");
    text.Close(kName).Close(kDetails);
    text.Open(kMore).Fixed(std::to_wstring(more).c_str()).Close(kMore);
    return text.Finish();
}

std::wstring BuildCommandRequest(const CommandRequest& request) {
    switch (request.Id) {
        case CmdPCToS3: return UploadForm(request);
        case CmdS3ToPC:
        case CmdS3ToS3:
        case CmdS3Move: return TransferForm(request);
        case CmdS3Rename: return RenameForm(request);
        case CmdS3MkDir:
        case CmdS3ReadACL:
        case CmdS3Open: return SingleItemForm(request);
        case CmdS3Delete:
        case CmdS3WriteACL:
        case CmdS3ExternalBuckets:
        case CmdS3Display:
        case CmdS3CloudFront:
        case CmdSynch: return ItemListForm(request);
        case CmdLast: return CommandAloneForm(request);
        case CmdS3DlgNewFolderName: return DirectoryForm(request);
        case CmdS3Properties:
        case CmdS3CopyLink: return OwnedItemListForm(request);
        default: return std::wstring();
    }
}

}  // namespace tarven
