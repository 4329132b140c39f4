#include "Store.h"

#include <algorithm>
#include <cwchar>

namespace tarven::companion {

std::wstring S3Path::Key() const {
    std::wstring key;
    for (size_t i = 1; i < parts.size(); ++i) {
        if (i > 1) key += L'/';
        key += parts[i];
    }
    return key;
}

std::wstring S3Path::Display() const {
    if (parts.empty()) return L"/";
    std::wstring text = parts[0];
    for (size_t i = 1; i < parts.size(); ++i) text += L'/' + parts[i];
    return text;
}

S3Path S3Path::Child(const std::wstring& name) const {
    S3Path child = *this;
    child.parts.push_back(name);
    return child;
}

S3Path S3Path::Parent() const {
    S3Path parent = *this;
    if (!parent.parts.empty()) parent.parts.pop_back();
    return parent;
}

bool S3Path::IsSameOrBelow(const S3Path& other) const {
    if (other.parts.size() > parts.size()) return false;
    for (size_t i = 0; i < other.parts.size(); ++i)
        if (parts[i] != other.parts[i]) return false;
    return true;
}

const wchar_t* CannedAclName(CannedAcl acl) noexcept {
    switch (acl) {
    case CannedAcl::Private: return L"private";
    case CannedAcl::PublicRead: return L"public-read";
    case CannedAcl::PublicReadWrite: return L"public-read-write";
    case CannedAcl::AuthenticatedRead: return L"authenticated-read";
    }
    return L"private";
}

std::optional<CannedAcl> CannedAclFromName(const std::wstring& name) noexcept {
    for (CannedAcl acl : {CannedAcl::Private, CannedAcl::PublicRead, CannedAcl::PublicReadWrite,
                          CannedAcl::AuthenticatedRead})
        if (name == CannedAclName(acl)) return acl;
    return std::nullopt;
}

std::wstring FormatS3Time(const FILETIME& time) {
    if (time.dwHighDateTime == 0 && time.dwLowDateTime == 0) return {};
    SYSTEMTIME st;
    if (!FileTimeToSystemTime(&time, &st)) return {};
    wchar_t text[40];
    std::swprintf(text, 40, L"%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", st.wYear, st.wMonth, st.wDay, st.wHour,
                  st.wMinute, st.wSecond, st.wMilliseconds);
    return text;
}

size_t PageEnd(const std::vector<Entry>& entries, size_t first, const PageLimits& limits) {
    const size_t maxEntries = static_cast<size_t>(std::max(1, limits.maxEntries));
    size_t last = first, cost = 0;
    while (last < entries.size() && last - first < maxEntries) {
        const size_t c = limits.cost ? limits.cost(entries[last]) : 0;
        if (last > first && cost + c > limits.maxCost) break;
        cost += c;
        ++last;
    }
    return last;
}

}  // namespace tarven::companion
