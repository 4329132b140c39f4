// The real TarvenCompanion.exe on a temporary directory store, for the folder's and the
// transfers' integration tests: the store, a folder standing for the user's PC files, the
// companion started on the store and stopped again by its process handle. (The companion tests'
// harness does the work; its file helpers keep their names behind this file, where they do not
// meet the folder tests' identifier helpers.)
#pragma once

#include <memory>
#include <string>

namespace tarven::test {

class TempDir;
class CompanionProcess;

class RealCompanion {
public:
    RealCompanion();
    ~RealCompanion();
    RealCompanion(const RealCompanion&) = delete;
    RealCompanion& operator=(const RealCompanion&) = delete;

    // Starts serving the store; false when the companion did not come up.
    bool Start();

    // Windows paths inside the store ("bk\\docs\\x.txt") and inside the PC folder.
    std::wstring StorePath(const std::wstring& relative) const;
    std::wstring PcPath(const std::wstring& relative) const;

    // On absolute paths.
    static void AddFolder(const std::wstring& path);
    static void AddFile(const std::wstring& path, const std::string& content);
    static bool IsFile(const std::wstring& path);
    static bool IsFolder(const std::wstring& path);
    static std::string Content(const std::wstring& path);
    static void Remove(const std::wstring& path);   // a file or a whole folder

private:
    std::unique_ptr<TempDir> m_store;
    std::unique_ptr<TempDir> m_settings;
    std::unique_ptr<TempDir> m_pc;
    std::unique_ptr<CompanionProcess> m_process;
};

}  // namespace tarven::test
