#include "folder/SortParams.h"

namespace tarven {

namespace {
// One per thread: the view's list sorts on the view's thread, and a view on another thread
// (another Explorer window) has its own sort running at the same time.
thread_local const SortParams* t_pActiveSort = nullptr;
}  // namespace

ActiveSort::ActiveSort(const SortParams* params) noexcept : m_pPrevious(t_pActiveSort) {
    t_pActiveSort = params;
}

ActiveSort::~ActiveSort() { t_pActiveSort = m_pPrevious; }

const SortParams* ActiveSort::Find(LPARAM lParam) noexcept {
    const SortParams* active = t_pActiveSort;
    if (!active || lParam == 0) return nullptr;
    return reinterpret_cast<LPARAM>(active) == lParam ? active : nullptr;
}

}  // namespace tarven
