// What several surfaces share: bytes placed against a page the process may not read, a watch on
// the staging folder, an independent reader of file-list blocks, and small helpers.
#pragma once

#include "Fuzz.h"

#include "link/ItemRecord.h"

#include <shtypes.h>

#include <set>
#include <string>
#include <vector>

namespace tarven::fuzz {

// The bytes copied so that their last byte lies right before a no-access page: a read one byte
// past the end faults at once instead of reading a neighbour's memory.
class GuardedBytes {
public:
    explicit GuardedBytes(const Bytes& bytes);
    ~GuardedBytes();
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;
    const uint8_t* Data() const noexcept { return m_data; }
    LPCITEMIDLIST Pidl() const noexcept { return reinterpret_cast<LPCITEMIDLIST>(m_data); }

private:
    void* m_base = nullptr;
    const uint8_t* m_data = nullptr;
};

// The user's staging folder and the drive's top level as they were, so that a case can be held
// to writing only placeholders into a selection's folder in the staging folder.
class StagingWatch {
public:
    void Snapshot();
    // True when the drive's top level is as it was and every new thing in the staging folder is a
    // selection's folder holding only empty files and empty folders.
    bool OnlyPlaceholders() const;
    // Removes what appeared in the staging folder since the snapshot.
    void RemoveNew() const;

private:
    std::set<std::wstring> m_top;
    std::set<std::wstring> m_staging;
};

std::set<std::wstring> FolderNames(const std::wstring& folder);   // names, without . and ..
void RemoveTree(const std::wstring& path);
// Writes content as the whole file (made or replaced); a file that cannot be made is left out.
void WriteText(const std::wstring& path, const std::string& content);

// The paths of a CF_HDROP block, read within GlobalSize only (both the wide and the ANSI form).
// Fails when the block is not a well-formed file list.
Verdict ReadDropFiles(HGLOBAL block, std::vector<std::wstring>& files);
bool ParseDropFiles(const uint8_t* bytes, size_t size, std::vector<std::wstring>& files);

// The shell's own item for "Tarven S3" (as the first item of an absolute list), and one item
// of the extension's, made by the product's builder (empty when it refuses the record).
Bytes ShellItem();
Bytes OwnItem(const ItemRecord& record);

// A fresh folder of this process under %TEMP%, removed at the end.
class ScratchDir {
public:
    explicit ScratchDir(const wchar_t* tag);
    ~ScratchDir();
    const std::wstring& Path() const noexcept { return m_path; }

private:
    std::wstring m_path;
};

std::unique_ptr<Surface> MakePidlSurface();
std::unique_ptr<Surface> MakeAnswerSurface();
std::unique_ptr<Surface> MakeAnswerPipeSurface();
std::unique_ptr<Surface> MakeDropSurface();
std::unique_ptr<Surface> MakeDropFolderSurface();
std::unique_ptr<Surface> MakeRequestSurface();
std::unique_ptr<Surface> MakeRequestPipeSurface();
std::unique_ptr<Surface> MakeS3XmlSurface();
std::unique_ptr<Surface> MakeS3HttpSurface();

}  // namespace tarven::fuzz
