// The sort record of the extension's own view, and how CompareIDs recognises it.
//
// CompareIDs receives an LPARAM from two kinds of caller: the extension's view, which passes the
// address of its SortParams, and Explorer (and the shell's own helpers), which pass a column
// number in the low 16 bits and SHCIDS_ flags in the high bits. Both are plain integers, so the
// value alone cannot tell them apart, and reading Explorer's value as an address would crash the
// desktop. The view therefore registers its record for the length of one sort on its own thread
// (ActiveSort); CompareIDs reads the record only when lParam is exactly that registered address.
#pragma once

#include <windows.h>
#include <shobjidl.h>

namespace tarven {

enum SortColumn : USHORT {
    SortByName = 0,
    SortByType = 1,
    SortBySize = 2,
    SortByModified = 3,
};

struct SortParams {
    IShellFolder* pFolder = nullptr;   // the folder whose CompareIDs is called (not read by it)
    USHORT uColumn = SortByName;       // a SortColumn
    BOOL bAscending = TRUE;            // nonzero: ascending
};

// Registers `params` as the record of the sort running on this thread while the object lives.
// Scopes nest: the previous registration comes back when this one ends.
class ActiveSort {
public:
    explicit ActiveSort(const SortParams* params) noexcept;
    ~ActiveSort();
    ActiveSort(const ActiveSort&) = delete;
    ActiveSort& operator=(const ActiveSort&) = delete;

    // The record registered on this thread when lParam is its address; null otherwise. Never
    // reads through lParam.
    static const SortParams* Find(LPARAM lParam) noexcept;

private:
    const SortParams* m_pPrevious;
};

// CompareIDs' answer for a comparison: a success code whose code word, read as a short, is
// negative, zero or positive (the shell's convention; a failure code means no comparison).
inline HRESULT ComparisonAnswer(int result) noexcept {
    const short sign = static_cast<short>(result < 0 ? -1 : (result > 0 ? 1 : 0));
    return MAKE_HRESULT(SEVERITY_SUCCESS, 0, static_cast<USHORT>(sign));
}

// The comparison a CompareIDs answer carries: negative when the first identifier goes first.
// A failure orders nothing and reads as equal, so a stable sort keeps the pair as it was.
inline int ComparisonOf(HRESULT answer) noexcept {
    return SUCCEEDED(answer) ? static_cast<short>(HRESULT_CODE(answer)) : 0;
}

}  // namespace tarven
