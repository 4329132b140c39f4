// The directory store's part of the properties window: what the file on disk has.
#include "DirectoryStore.h"

namespace tarven::companion {

ObjectFacts DirectoryStore::Facts(const S3Path& object) {
    if (object.parts.size() < 2) throw StoreError(object.Display() + L" is not a file.");
    const std::wstring disk = Resolve(object);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(disk.c_str(), GetFileExInfoStandard, &data) || (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        throw StoreError(object.Display() + L" is not a file.");
    ObjectFacts facts;
    facts.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    facts.lastModified = data.ftLastWriteTime;
    facts.created = data.ftCreationTime;
    if (const auto entry = Stat(object)) facts.etag = entry->etag;
    const struct {
        DWORD bit;
        const wchar_t* name;
    } kinds[] = {{FILE_ATTRIBUTE_READONLY, L"read-only"}, {FILE_ATTRIBUTE_HIDDEN, L"hidden"},
                 {FILE_ATTRIBUTE_SYSTEM, L"system"},      {FILE_ATTRIBUTE_ARCHIVE, L"archive"},
                 {FILE_ATTRIBUTE_COMPRESSED, L"compressed"}, {FILE_ATTRIBUTE_ENCRYPTED, L"encrypted"}};
    for (const auto& kind : kinds) {
        if (!(data.dwFileAttributes & kind.bit)) continue;
        if (!facts.attributes.empty()) facts.attributes += L", ";
        facts.attributes += kind.name;
    }
    return facts;
}

}  // namespace tarven::companion
