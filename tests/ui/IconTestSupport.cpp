/*
 * Builds item bytes field by field, sets bytes against a page that faults, and renders an icon to
 * pixels so that two pictures can be compared with ==.
 */
#include "IconTestSupport.h"

#include "pidl/PidlData.h"

#include <cstring>

namespace tarven::test {

using namespace pidl_layout;

std::vector<BYTE> OwnItem(uint32_t type, const std::wstring& name) {
    // Zero-filled, which also supplies the name's closing zero: only the name's own units are
    // copied below.
    std::vector<BYTE> item(ItemSize(name.size()), 0);
    const WORD size = static_cast<WORD>(item.size());
    std::memcpy(item.data() + kSizeField, &size, sizeof(size));
    std::memcpy(item.data() + kSignature, kSignatureText, sizeof(kSignatureText));
    std::memcpy(item.data() + kTypeCode, &type, sizeof(type));
    std::memcpy(item.data() + kName, name.data(), name.size() * sizeof(wchar_t));
    return item;
}

GuardedBytes::GuardedBytes(const std::vector<BYTE>& bytes) {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    const size_t page = info.dwPageSize;
    // Rounds up to whole pages and adds the inaccessible one. With 4096-byte pages, 62 bytes take
    // 1 + 1 pages and start at offset 4034, so that the last byte is at 4095.
    const size_t pages = (bytes.size() + page - 1) / page + 1;
    m_base = static_cast<BYTE*>(VirtualAlloc(nullptr, pages * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (!m_base) return;
    DWORD old = 0;
    VirtualProtect(m_base + (pages - 1) * page, page, PAGE_NOACCESS, &old);
    m_data = m_base + (pages - 1) * page - bytes.size();
    std::memcpy(m_data, bytes.data(), bytes.size());
}

GuardedBytes::~GuardedBytes() {
    if (m_base) VirtualFree(m_base, 0, MEM_RELEASE);
}

std::vector<uint32_t> IconPixels(HICON icon, SIZE* size) {
    if (size) *size = {0, 0};
    ICONINFO info{};
    if (!icon || !GetIconInfo(icon, &info)) return {};
    BITMAP bm{};
    GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof(bm), &bm);
    if (info.hbmColor) DeleteObject(info.hbmColor);
    if (info.hbmMask) DeleteObject(info.hbmMask);
    // An icon without a colour bitmap keeps two masks stacked in one bitmap, so its height is half
    // of the bitmap's.
    const int cx = bm.bmWidth, cy = info.hbmColor ? bm.bmHeight : bm.bmHeight / 2;
    if (size) *size = {cx, cy};

    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
    bi.bmiHeader.biWidth = cx;
    bi.bmiHeader.biHeight = -cy;   // top-down
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP dib = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    std::vector<uint32_t> pixels;
    if (dib && bits) {
        HGDIOBJ old = SelectObject(dc, dib);
        auto* p = static_cast<uint32_t*>(bits);
        for (int i = 0; i < cx * cy; ++i) p[i] = 0x00FF00FF;
        DrawIconEx(dc, 0, 0, icon, cx, cy, 0, nullptr, DI_NORMAL);
        // GDI may batch drawing; the flush makes sure the icon is in memory before the bits are
        // read directly.
        GdiFlush();
        pixels.assign(p, p + cx * cy);
        SelectObject(dc, old);
    }
    if (dib) DeleteObject(dib);
    DeleteDC(dc);
    return pixels;
}

}  // namespace tarven::test
