// Files opened from the account: a local copy per object, kept in the user's cache folder so that
// a program can open it by path, and uploaded back when the program saves it.
//
// Layout: <cache root>\<account>\files\<bucket>\<key components...>, where <account> is a short
// hash of the store's Identity() and every component is written under its staging name. A key
// whose path would be too long for the programs that open it, or whose staging names collide with
// another key's (the names "a:b" and "a_b" both stage as "a_b"), is kept under
// <account>\long\<hash of the key>\<its last component>. No key reaches a path outside
// <account>\files or <account>\long: the final full path is checked.
//
// <account>\index.txt keeps, for each copy, the object's version when the copy was made or last
// uploaded (ETag, size, last-modified), the copy's own size, last-write time and SHA-256 then,
// and when it was last opened.
//
// One watcher thread polls the copies opened in this run (and those found changed at start)
// every 500 ms by path, so that a program that saves by writing a new file and renaming it over
// the copy is seen like one that writes in place.
#pragma once

#include "Store.h"
#include "TransferQueue.h"

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tarven::companion {

// The copy's path for item under accountFolder (<cache root>\<account>), before collisions are
// looked at. Throws StoreError when no safe path can be made. The result is always below
// accountFolder\files\ or accountFolder\long\.
std::wstring CachePathFor(const std::wstring& accountFolder, const S3Path& item);
// The same item's path in the long form, <account>\long\<hash>\<name>.
std::wstring LongCachePathFor(const std::wstring& accountFolder, const S3Path& item);
// The account's folder name: 16 hexadecimal digits of a hash of the store's identity.
std::wstring AccountFolderName(const std::wstring& identity);
// "q1.txt" saved at 2026-12-26 14:05 -> "q1 (conflict 2026-12-26 14.05).txt".
std::wstring ConflictName(const std::wstring& name, const SYSTEMTIME& localTime);
// The fingerprint of a file's content, read through its handle by position: its SHA-256 up to
// 8 MiB, else the SHA-256 of its 8 MiB chunks' SHA-256s in order (hashed on several threads);
// empty when it cannot be read.
std::string HashOfFile(HANDLE file);

struct OpenCacheOptions {
    std::wstring root;            // the cache folder (Settings::CacheFolder)
    uint64_t boundBytes = 2048ull << 20;
    DWORD pollMs = 500;
    DWORD settleMs = 1000;        // how long a changed copy must stay the same before it is taken
    UINT noticeMs = 6000;         // how long an upload notice stays
};

class OpenCache {
public:
    // Reads the account's index and puts back on the watch every copy whose content differs
    // from what was kept (saved after the last upload, when the companion was not running).
    OpenCache(Store& store, TransferQueue& transfers, OpenCacheOptions options);
    // Ends the watch; an upload under way is cancelled and its copy stays changed for next time.
    ~OpenCache();
    OpenCache(const OpenCache&) = delete;
    OpenCache& operator=(const OpenCache&) = delete;

    // The full path of a complete local copy of item, downloaded through the transfer queue when
    // there is none or the object changed (and the copy has no changes of its own). Throws
    // StoreError saying why not.
    std::wstring Open(const S3Path& item);

    const std::wstring& AccountFolder() const noexcept { return m_account; }
    // For tests: whether item's copy is being watched; the copies the index holds.
    bool IsWatched(const S3Path& item);
    size_t CopyCount();

private:
    struct Copy {
        std::wstring local;        // full path
        std::wstring etag;         // the object's version the copy stands for
        uint64_t size = 0;
        FILETIME modified{};
        uint64_t localSize = 0;    // the copy as downloaded or last uploaded
        FILETIME localWrite{};
        std::string hash;
        FILETIME lastOpened{};
        bool stale = false;        // download again at the next open, whatever the copy holds
    };
    struct Seen {
        uint64_t size = 0;
        FILETIME write{};
        ULONGLONG since = 0;
        bool failed = false;       // its upload failed: tried again only when it changes again
    };

    void LoadIndex();
    void SaveIndex();              // under m_lock
    void Trim(const std::wstring& keep);   // under m_lock
    bool PathTaken(const std::wstring& local, const std::wstring& key) const;   // under m_lock
    std::wstring Download(const S3Path& item, const Entry& entry, std::wstring local);
    void Watch();
    void Poll();
    void SaveBack(const std::wstring& key, uint64_t size, FILETIME write, const std::string& hash);

    Store& m_store;
    TransferQueue& m_transfers;
    const OpenCacheOptions m_options;
    std::wstring m_account;        // <root>\<account>

    std::mutex m_lock;
    std::map<std::wstring, Copy> m_copies;     // by "bucket/key"
    std::map<std::wstring, Seen> m_watched;    // by "bucket/key"
    std::condition_variable m_openingDone;
    std::set<std::wstring> m_opening;

    HANDLE m_stop = nullptr;
    std::atomic<DWORD> m_watcherId{0};
    std::atomic<bool> m_watchEnded{false};
    std::thread m_thread;          // last: it uses everything above
};

}  // namespace tarven::companion
