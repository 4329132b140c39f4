// The companion's settings: an ini file under %APPDATA%\Tarven, overridden by the command line.
// The user edits the [Companion] section by hand; the sections the companion writes itself
// (external buckets, remembered synchronisation folders) hold outside input as keys and values,
// so those are written percent-encoded and cannot break the file's syntax.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tarven::companion {

struct Options {
    std::wstring storeDir;       // --store
    std::wstring settingsFile;   // --settings
    std::optional<int> pageSize; // --page-size
    std::optional<int> readTimeoutMs; // --read-timeout
    bool quit = false;           // --quit
    // --session N: serve (or, with --quit, stop) the pipe of session N instead of this process's
    // own session. For tests, which stand in for a second user's session this way: it changes
    // only which of this user's names is used; who is answered is checked as always.
    std::optional<unsigned long> session;
    bool hidden = false;         // --hidden: no window shown (it still exists, for --quit), no icon
    // --switched: started by a companion that switched accounts and ended; the open views of
    // "Tarven S3" are refreshed once this one serves.
    bool switched = false;
    // The S3 store: chosen by --s3, or by any of --endpoint, --region, --profile.
    bool s3 = false;
    std::wstring endpoint;       // --endpoint http(s)://host[:port]
    std::wstring region;         // --region
    std::wstring profile;        // --profile
};

// Parses the command line (without the program name). Throws std::wstring with a usage message.
Options ParseCommandLine(int argc, wchar_t** argv);

class Settings {
public:
    // Loads from file (created with a UTF-16 byte-order mark when missing so that Windows writes
    // it as Unicode). Missing values take their defaults.
    explicit Settings(std::wstring file);

    static std::wstring DefaultFile();       // %APPDATA%\Tarven\TarvenCompanion.ini
    static std::wstring DefaultStoreDir();   // Documents\Tarven

    const std::wstring& File() const noexcept { return m_file; }
    std::wstring StoreDir() const;           // empty when not set
    int PageSize() const;                    // 1 to 1000, default 1000
    int ReadTimeoutMs() const;               // default 5000
    // [Companion] Endpoint, Region, Profile for the S3 store (empty when not set), and whether the
    // S3 store is the one to use (StoreType=S3, or an Endpoint or Profile set).
    std::wstring Endpoint() const;
    std::wstring Region() const;
    // [Companion] VirtualHostDomain: with an Endpoint, the domain the server takes buckets under
    // (rgw_dns_name, MINIO_DOMAIN); buckets are then named in the Host header. Empty: path style.
    std::wstring VirtualHostDomain() const;
    std::wstring Profile() const;
    bool UseS3() const;
    // S3 transfer tuning in [Companion], named as the AWS CLI names them: MultipartThresholdMB
    // (default 64), MultipartChunkSizeMB (5 to 5120, default 16), MaxConcurrentRequests (parts
    // in flight at once, 1 to 16, default 8). ListingCacheSeconds: how long a listing is served
    // again without asking S3 (0 to 300, default 10; the companion's own changes always drop it).
    int MultipartThresholdMB() const;
    int MultipartChunkSizeMB() const;
    int MaxConcurrentRequests() const;
    int ListingCacheSeconds() const;
    // [Companion] ParallelTransfers: uploads, downloads, copies and deletes that run at once (1 to
    // 16, default 3); the others wait their turn in the transfers window.
    int ParallelTransfers() const;
    // [Companion] OpenCacheMiB: how much the copies of opened files may take together (0 to
    // 1048576, default 2048); the least recently opened go first. CacheFolder: where the copies
    // are kept (default %LOCALAPPDATA%\Tarven\Cache).
    int OpenCacheMiB() const;
    std::wstring CacheFolder() const;
    static std::wstring DefaultCacheFolder();

    std::map<std::wstring, std::wstring> ExternalBuckets() const;   // name -> folder
    void SetExternalBucket(const std::wstring& name, const std::wstring& folder);
    void RemoveExternalBucket(const std::wstring& name);

    std::wstring SynchFolder(const std::wstring& item) const;
    void SetSynchFolder(const std::wstring& item, const std::wstring& folder);

    static std::wstring Encode(const std::wstring& text);
    static std::wstring Decode(const std::wstring& text);

private:
    std::wstring ReadRaw(const wchar_t* section, const wchar_t* key) const;
    int ReadNumber(const wchar_t* key, int low, int high, int fallback) const;
    std::map<std::wstring, std::wstring> ReadSection(const wchar_t* section) const;

    std::wstring m_file;
    mutable std::mutex m_mutex;
};

}  // namespace tarven::companion
