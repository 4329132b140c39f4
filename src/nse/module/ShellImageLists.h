// The module's two shared image lists of item icons, small and large. Built when the module
// starts, destroyed when it stops, and only read in between: the folder's icon extractors and
// the view's list (which shares them, LVS_SHAREIMAGELISTS) draw from them, by the icon numbers
// below.
#pragma once

#include <windows.h>
#include <commctrl.h>

namespace tarven {

// Positions in both image lists, in the order the icons are loaded.
enum IconNumber : int {
    IconRoot = 0,
    IconFolderClosed = 1,
    IconFolderOpen = 2,
    IconFile = 3,
    IconBucket = 4,
    IconCount = 5,
};

class CShellImageLists {
public:
    CShellImageLists() noexcept = default;
    ~CShellImageLists();
    CShellImageLists(const CShellImageLists&) = delete;
    CShellImageLists& operator=(const CShellImageLists&) = delete;

    // Builds both lists from the icons of the module that holds this code (the DLL in Explorer,
    // a test program that links the resources in tests). True when both lists exist.
    bool CreateImageLists() noexcept;
    // The same from the icon resources of `resources` (a module loaded as an image resource
    // will do). Every one of the five icons must load: a list with one missing would shift the
    // icons after it onto the wrong items, so then neither list is kept.
    bool CreateImageLists(HMODULE resources) noexcept;

    HIMAGELIST Small() const noexcept { return m_himlSmall; }
    HIMAGELIST Large() const noexcept { return m_himlLarge; }

    // Destroys both lists; the next CreateImageLists builds them again.
    void Destroy() noexcept;

private:
    HIMAGELIST m_himlSmall = nullptr;
    HIMAGELIST m_himlLarge = nullptr;
};

}  // namespace tarven
