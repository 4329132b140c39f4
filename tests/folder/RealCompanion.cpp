/*
 * Ties three temporary directories and one companion process together. Construction makes the
 * directories, and Start launches the process on the store with companion.ini's path in the
 * settings directory. The path helpers prefix the store or the PC directory; the static helpers
 * forward absolute paths to the harness.
 */
#include "folder/RealCompanion.h"

#include "companion/CompanionHarness.h"

namespace tarven::test {

RealCompanion::RealCompanion()
    : m_store(std::make_unique<TempDir>()), m_settings(std::make_unique<TempDir>()), m_pc(std::make_unique<TempDir>()) {}

// Defined here, where TempDir and CompanionProcess are complete types, because the unique_ptr
// members cannot delete them through the header's forward declarations.
RealCompanion::~RealCompanion() {
    m_process.reset();   // stopped before its store goes
}

bool RealCompanion::Start() {
    m_process = std::make_unique<CompanionProcess>(m_store->Path(), m_settings->Path() + L"\\companion.ini");
    return m_process->WaitReady();
}

std::wstring RealCompanion::StorePath(const std::wstring& relative) const { return *m_store / relative; }
std::wstring RealCompanion::PcPath(const std::wstring& relative) const { return *m_pc / relative; }

void RealCompanion::AddFolder(const std::wstring& path) { MakeFolder(path); }
void RealCompanion::AddFile(const std::wstring& path, const std::string& content) { WriteFileText(path, content); }
bool RealCompanion::IsFile(const std::wstring& path) { return FileExists(path); }
bool RealCompanion::IsFolder(const std::wstring& path) { return FolderExists(path); }
std::string RealCompanion::Content(const std::wstring& path) { return ReadFileText(path); }
void RealCompanion::Remove(const std::wstring& path) { RemoveTree(path); }

}  // namespace tarven::test
