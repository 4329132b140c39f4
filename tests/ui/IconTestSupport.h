// What the icon tests share: item bytes of every kind, memory that faults just past its end,
// and the pixels of an icon.
#pragma once

#include "module/Common.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarven::test {

// The bytes of one item of ours (its size field included) with the given type code and name.
std::vector<BYTE> OwnItem(uint32_t type, const std::wstring& name = L"item");

// Bytes placed so that they end exactly at the end of a committed page, followed by an
// inaccessible one: any read past their end faults.
class GuardedBytes {
public:
    explicit GuardedBytes(const std::vector<BYTE>& bytes);
    ~GuardedBytes();
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;
    LPCITEMIDLIST List() const { return reinterpret_cast<LPCITEMIDLIST>(m_data); }

private:
    BYTE* m_base = nullptr;
    BYTE* m_data = nullptr;
};

// The icon drawn at its own size onto a magenta background, as 32-bit pixels, row by row; the
// width and height of its colour bitmap go to *size (0 for no icon).
std::vector<uint32_t> IconPixels(HICON icon, SIZE* size = nullptr);

}  // namespace tarven::test
