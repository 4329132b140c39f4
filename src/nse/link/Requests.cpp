#include "link/Requests.h"

namespace tarven {

namespace {

constexpr const wchar_t* kCommandNames[] = {
    L"None",   L"Error",      L"List",           L"PCToS3",         L"S3ToPC",
    L"S3ToS3", L"S3MkDir",    L"S3Delete",       L"S3ReadACL",      L"S3WriteACL",
    L"S3ExternalBuckets", L"S3Display", L"S3CloudFront", L"Synch",  L"Last",
};
static_assert(sizeof(kCommandNames) / sizeof(kCommandNames[0]) == CmdLast + 1);

// The request texts are assembled piece by piece: fixed pieces as they stand, values escaped.
class RequestText {
public:
    RequestText& Fixed(const wchar_t* piece) {
        m_text += piece;
        return *this;
    }
    RequestText& Value(std::wstring_view value) {
        m_text += EscapeXml(value);
        return *this;
    }
    std::wstring Take() { return std::move(m_text); }

private:
    std::wstring m_text;
};

std::wstring UploadForm(const CommandRequest& request) {
    RequestText text;
    text.Fixed(L"<TarvenNSE><Command>PCToS3</Command>");
    for (const ItemRecord& item : request.Items) {
        text.Fixed(L"<Details><Loc>PC</Loc><Folder>").Value(item.Folder);
        text.Fixed(L"</Folder><Name>").Value(item.Name).Fixed(L"</Name></Details>");
    }
    text.Fixed(L"<Details><Loc>S3</Loc><CurrentDir>/$/").Value(request.CurrentDir);
    text.Fixed(L"/</CurrentDir></Details></TarvenNSE>");
    return text.Take();
}

std::wstring TransferForm(const CommandRequest& request) {
    RequestText text;
    text.Fixed(request.Id == CmdS3ToPC   ? L"<TarvenNSE><Command>S3ToPC</Command>"
               : request.Id == CmdS3Move ? L"<TarvenNSE><Command>S3Move</Command>"
                                         : L"<TarvenNSE><Command>S3ToS3</Command>");
    text.Fixed(L"<Details><Loc>PC</Loc><CurrentDir>").Value(request.CurrentDir);
    text.Fixed(L"</CurrentDir></Details>");
    for (const ItemRecord& item : request.Items)
        text.Fixed(L"<Details><Loc>S3</Loc><Name>").Value(item.Name).Fixed(L"</Name></Details>");
    text.Fixed(L"</TarvenNSE>");
    return text.Take();
}

std::wstring SingleItemForm(const CommandRequest& request) {
    RequestText text;
    text.Fixed(request.Id == CmdS3MkDir   ? L"<TarvenNSE><Command>S3MkDir</Command>"
               : request.Id == CmdS3Open ? L"<TarvenNSE><Command>S3Open</Command>"
                                         : L"<TarvenNSE><Command>S3ReadACL</Command>");
    text.Fixed(L"<Details><Loc>S3</Loc><CurrentDir>").Value(request.CurrentDir);
    // Callers always give one item; a missing one is sent as an empty name rather than read.
    text.Fixed(L"</CurrentDir><Name>");
    if (!request.Items.empty()) text.Value(request.Items.front().Name);
    text.Fixed(L"</Name></Details></TarvenNSE>");
    return text.Take();
}

// The item's path, then its new plain name.
std::wstring RenameForm(const CommandRequest& request) {
    RequestText text;
    text.Fixed(L"<TarvenNSE><Command>S3Rename</Command><Details><Loc>S3</Loc><Name>");
    if (!request.Items.empty()) text.Value(request.Items.front().Name);
    text.Fixed(L"</Name></Details><Details><Loc>S3</Loc><Name>").Value(request.NewName);
    text.Fixed(L"</Name></Details></TarvenNSE>");
    return text.Take();
}

// The empty PC element, then each item with the directory, and the end of the request.
std::wstring AppendItemDetails(RequestText& text, const CommandRequest& request) {
    text.Fixed(L"<Details><Loc>PC</Loc><CurrentDir></CurrentDir></Details>");
    for (const ItemRecord& item : request.Items) {
        text.Fixed(L"<Details><Loc>S3</Loc><CurrentDir>").Value(request.CurrentDir);
        text.Fixed(L"</CurrentDir><Name>").Value(item.Name).Fixed(L"</Name></Details>");
    }
    text.Fixed(L"</TarvenNSE>");
    return text.Take();
}

std::wstring ItemListForm(const CommandRequest& request) {
    RequestText text;
    if (request.Id == CmdS3Delete)
        text.Fixed(L"<TarvenNSE><Command>S3Delete</Command>");
    else
        text.Fixed(L"<TarvenNSE><Command>").Fixed(CommandName(request.Id)).Fixed(L"</Command>");
    return AppendItemDetails(text, request);
}

// The item-list form with the asking window first. The handle travels as its decimal value:
// window handles are 32-bit values in every process, 32-bit or 64-bit.
std::wstring OwnedItemListForm(const CommandRequest& request) {
    RequestText text;
    text.Fixed(request.Id == CmdS3Properties ? L"<TarvenNSE><Command>S3Properties</Command>"
                                             : L"<TarvenNSE><Command>S3CopyLink</Command>");
    const auto owner = static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(request.Owner) & 0xFFFFFFFFu);
    text.Fixed(L"<Owner>").Fixed(std::to_wstring(owner).c_str()).Fixed(L"</Owner>");
    // A link question without items asks nothing about items: no Details at all.
    if (request.Id == CmdS3CopyLink && request.Items.empty()) return text.Fixed(L"</TarvenNSE>").Take();
    return AppendItemDetails(text, request);
}

std::wstring DirectoryForm(const CommandRequest& request) {
    RequestText text;
    text.Fixed(L"<TarvenNSE><Command>S3DlgNewFolderName</Command><Details><Loc>S3</Loc><CurrentDir>");
    text.Value(request.CurrentDir).Fixed(L"</CurrentDir></Details></TarvenNSE>");
    return text.Take();
}

}  // namespace

std::wstring MakeS3Path(std::wstring relativePath) {
    return kS3RootMarker + std::move(relativePath);
}

std::wstring MakeS3DirPath(std::wstring relativePath) {
    if (relativePath.empty()) return kS3RootMarker;
    return kS3RootMarker + std::move(relativePath) + L"/";
}

const wchar_t* CommandName(int id) noexcept {
    if (id < CmdNone || id > CmdLast) return nullptr;
    return kCommandNames[id];
}

std::wstring EscapeXml(std::wstring_view value) {
    std::wstring out;
    out.reserve(value.size());
    for (wchar_t c : value) {
        switch (c) {
            case L'&': out += L"&amp;"; break;
            case L'<': out += L"&lt;"; break;
            case L'>': out += L"&gt;"; break;
            default: out += c; break;
        }
    }
    return out;
}

std::wstring BuildListRequest(const std::wstring& folderPath, int more) {
    RequestText text;
    text.Fixed(L"<TarvenNSE><Command>List</Command><Details><Loc>S3</Loc><Name>/$/");
    if (folderPath != kS3RootMarker) text.Value(folderPath).Fixed(L"/");
    text.Fixed(L"</Name></Details><More>").Fixed(std::to_wstring(more).c_str());
    text.Fixed(L"</More></TarvenNSE>");
    return text.Take();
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
        case CmdLast: return L"<TarvenNSE><Command>S3RemoteTreeFolderName</Command></TarvenNSE>";
        case CmdS3DlgNewFolderName: return DirectoryForm(request);
        case CmdS3Properties:
        case CmdS3CopyLink: return OwnedItemListForm(request);
        default: return std::wstring();
    }
}

}  // namespace tarven
