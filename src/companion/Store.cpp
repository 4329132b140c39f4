/*
 * Holds the helpers that don't depend on which store is in use: path arithmetic on S3Path, the
 * names of the canned ACLs, the time format, and the cutting of a complete listing into pages.
 * They work only on their arguments and keep no shared state. CutPage finds a page by calling
 * PageEnd repeatedly from the first entry, so the two must agree that each step moves forward.
 */
#include "Store.h"

#include <algorithm>
#include <cwchar>
#include <iterator>

namespace tarven::companion {

std::wstring S3Path::Key() const {
    std::wstring key;
    // Starts at 1 to leave out the bucket: parts {b, x, y} give "x/y".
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
    // The root is its own parent, so a loop that climbs must test IsRoot to stop.
    if (!parent.parts.empty()) parent.parts.pop_back();
    return parent;
}

// Compares whole components, not text, so "b/ab" is not below "b/a". Every path is at or below the
// root.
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
    // Matches against CannedAclName so the spellings exist once; the match is case-sensitive. A
    // new ACL needs both a case there and an entry in this list.
    for (CannedAcl acl : {CannedAcl::Private, CannedAcl::PublicRead, CannedAcl::PublicReadWrite,
                          CannedAcl::AuthenticatedRead})
        if (name == CannedAclName(acl)) return acl;
    return std::nullopt;
}

namespace {

// Decimal digits of value, at least `width` of them (leading zeros), at out; returns the end.
wchar_t* PutDigits(wchar_t* out, unsigned value, int width) {
    // Ten places hold the largest 32-bit value, 4294967295, so width must not exceed 10. Digits
    // are collected last first and written out reversed: 7 with width 3 gives "007".
    wchar_t digits[10];
    int count = 0;
    do {
        digits[count++] = static_cast<wchar_t>(L'0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count < width) digits[count++] = L'0';
    while (count > 0) *out++ = digits[--count];
    return out;
}

}  // namespace

std::wstring FormatS3Time(const FILETIME& time) {
    // Written by hand, not with swprintf: every entry of every listing answer carries one.
    if (time.dwHighDateTime == 0 && time.dwLowDateTime == 0) return {};
    SYSTEMTIME st;
    // The result is in UTC, which the closing "Z" relies on. A time Windows can't convert gives
    // empty text, like a zero one.
    if (!FileTimeToSystemTime(&time, &st)) return {};
    wchar_t text[40];
    wchar_t* at = PutDigits(text, st.wYear, 4);
    *at++ = L'-';
    at = PutDigits(at, st.wMonth, 2);
    *at++ = L'-';
    at = PutDigits(at, st.wDay, 2);
    *at++ = L'T';
    at = PutDigits(at, st.wHour, 2);
    *at++ = L':';
    at = PutDigits(at, st.wMinute, 2);
    *at++ = L':';
    at = PutDigits(at, st.wSecond, 2);
    *at++ = L'.';
    at = PutDigits(at, st.wMilliseconds, 3);
    *at++ = L'Z';
    return std::wstring(text, at);
}

size_t PageEnd(const std::vector<Entry>& entries, size_t first, const PageLimits& limits) {
    // At least one entry per page even if maxEntries is 0 or negative; otherwise CutPage would
    // never advance.
    const size_t maxEntries = static_cast<size_t>(std::max(1, limits.maxEntries));
    size_t last = first, cost = 0;
    while (last < entries.size() && last - first < maxEntries) {
        const size_t c = limits.cost ? limits.cost(entries[last]) : 0;
        // The first entry is taken whatever it costs, so an oversized one gets a page to itself.
        // With costs 60, 30, 20 and maxCost 100 the page ends after two entries, since 90 + 20 is
        // too much.
        if (last > first && cost + c > limits.maxCost) break;
        cost += c;
        ++last;
    }
    return last;
}

ListPage CutPage(std::vector<Entry> all, int cursor, const PageLimits& limits) {
    ListPage result;
    size_t first = 0;
    // With 2500 entries, 1000 to a page and no cost limit, cursor 2 passes over two pages and
    // returns the last 500 with next 0. A cursor beyond the end gives an empty page. Limits must
    // stay the same between calls for the pages to join up.
    for (int page = 0; first < all.size(); ++page) {
        const size_t last = PageEnd(all, first, limits);
        if (page == cursor) {
            result.entries.assign(std::make_move_iterator(all.begin() + first), std::make_move_iterator(all.begin() + last));
            if (last < all.size()) result.next = cursor + 1;
            break;
        }
        first = last;
    }
    return result;
}

}  // namespace tarven::companion
