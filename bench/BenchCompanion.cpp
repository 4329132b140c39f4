// The companion's side of the benchmarks, in process (no pipe): producing every listing page of
// a bucket of the directory store, against a plain FindFirstFileW walk of the same folder; and
// serving a kept listing of an S3 bucket (the store's part timed on its own).
//   bench_companion produce STOREDIR SETTINGSFILE BUCKET N REPS
//   bench_companion s3kept ENDPOINT SETTINGSFILE BUCKET N REPS   (credentials from the environment)
//   bench_companion rename BUCKET/FOLDER NEWNAME   one S3Rename through the running companion's pipe
#include "BenchCommon.h"

#include "Answer.h"
#include "DirectoryStore.h"
#include "S3Store.h"
#include "Dispatcher.h"
#include "Settings.h"
#include "link/Requests.h"

#include <cstdio>
#include <string>

using namespace tarven;
using namespace tarven::bench;
using namespace tarven::companion;

namespace {

// Every page's answer, as the dispatcher writes it for the pipe; the entries they hold.
long long ProducePages(Dispatcher& dispatcher, const std::wstring& bucket) {
    long long entries = 0;
    int more = 0;
    do {
        const std::wstring answer = dispatcher.Handle(BuildListRequest(bucket, more));
        size_t at = 0;
        while ((at = answer.find(L"<Entry>", at)) != std::wstring::npos) {
            ++entries;
            at += 7;
        }
        const size_t m = answer.rfind(L"<More>");
        if (m == std::wstring::npos) return -1;
        more = static_cast<int>(std::wcstol(answer.c_str() + m + 6, nullptr, 10));
    } while (more > 0);
    return entries;
}

int Produce(const std::wstring& storeDir, const std::wstring& settingsFile, const std::wstring& bucket, long long n,
            int reps) {
    Settings settings(settingsFile);
    DirectoryStore store(storeDir, settings);
    Dispatcher dispatcher(store, settings, settings.PageSize());
    std::vector<double> ours, walk;
    long long seen = 0;
    size_t walked = 0;
    ProducePages(dispatcher, bucket);
    WalkDirectory(storeDir + L"\\" + bucket);
    for (int rep = 0; rep < reps; ++rep) {
        double start = NowMs();
        seen = ProducePages(dispatcher, bucket);
        ours.push_back(NowMs() - start);
        start = NowMs();
        walked = WalkDirectory(storeDir + L"\\" + bucket);
        walk.push_back(NowMs() - start);
    }
    Report("produce", n, ours, "\"items\": " + std::to_string(seen));
    Report("findfirst", n, walk, "\"items\": " + std::to_string(walked));
    return seen == n ? 0 : 1;
}

// A store that passes everything to another one and adds up the time its listings take.
class TimedStore final : public Store {
public:
    explicit TimedStore(Store& inner) : m_inner(inner) {}
    double listMs = 0;

    ListPage List(const S3Path& dir, int cursor, const PageLimits& limits) override {
        const double start = NowMs();
        ListPage page = m_inner.List(dir, cursor, limits);
        listMs += NowMs() - start;
        return page;
    }
    std::optional<Entry> Stat(const S3Path& path) override { return m_inner.Stat(path); }
    void Walk(const S3Path& dir, const std::function<void(const S3Path&, const Entry&)>& visit) override {
        m_inner.Walk(dir, visit);
    }
    void CreateBucket(const std::wstring& name) override { m_inner.CreateBucket(name); }
    void CreateFolder(const S3Path& path) override { m_inner.CreateFolder(path); }
    void PutFile(const std::wstring& localFile, const S3Path& key, Progress* progress) override {
        m_inner.PutFile(localFile, key, progress);
    }
    void GetFile(const S3Path& key, const std::wstring& localFile, Progress* progress) override {
        m_inner.GetFile(key, localFile, progress);
    }
    void CopyObject(const S3Path& from, const S3Path& to, Progress* progress) override {
        m_inner.CopyObject(from, to, progress);
    }
    bool MoveInPlace(const S3Path& from, const S3Path& to, bool replace) override {
        return m_inner.MoveInPlace(from, to, replace);
    }
    bool NamesIgnoreCase() const override { return m_inner.NamesIgnoreCase(); }
    void DeleteObjects(const std::vector<S3Path>& keys,
                       const std::function<void(const S3Path&, const std::wstring&)>& failed) override {
        m_inner.DeleteObjects(keys, failed);
    }
    void DeleteFolder(const S3Path& path) override { m_inner.DeleteFolder(path); }
    void DeleteBucket(const std::wstring& name) override { m_inner.DeleteBucket(name); }
    bool IsExternalBucket(const std::wstring& name) override { return m_inner.IsExternalBucket(name); }
    Acl GetAcl(const S3Path& path) override { return m_inner.GetAcl(path); }
    void PutCannedAcl(const S3Path& path, CannedAcl acl) override { m_inner.PutCannedAcl(path, acl); }
    std::wstring ExternalBucketPrompt() override { return m_inner.ExternalBucketPrompt(); }
    std::wstring AddExternalBucket(const std::wstring& userText) override { return m_inner.AddExternalBucket(userText); }
    std::wstring Url(const S3Path& path) override { return m_inner.Url(path); }
    void CloudFront(const std::vector<S3Path>& items) override { m_inner.CloudFront(items); }

private:
    Store& m_inner;
};

// A kept listing of an S3 bucket served again, in process: every page's answer as the dispatcher
// writes it, and the part of that time spent in the store.
int S3Kept(const std::wstring& endpoint, const std::wstring& settingsFile, const std::wstring& bucket, long long n,
           int reps) {
    Settings settings(settingsFile);
    S3StoreOptions options;
    options.endpoint = endpoint;
    options.listingCacheSeconds = 300;
    try {
        S3Store s3(options, settings);
        TimedStore store(s3);
        Dispatcher dispatcher(store, settings, settings.PageSize());
        const uint64_t listed = s3.Count().listRequests;
        ProducePages(dispatcher, bucket);   // read from S3 and kept
        const uint64_t reading = s3.Count().listRequests - listed;
        std::vector<double> serving, storePart;
        long long seen = 0;
        for (int rep = 0; rep < reps; ++rep) {
            store.listMs = 0;
            const double start = NowMs();
            seen = ProducePages(dispatcher, bucket);
            serving.push_back(NowMs() - start);
            storePart.push_back(store.listMs);
        }
        const std::string counts = "\"items\": " + std::to_string(seen) + ", \"s3_lists_reading\": " +
                                   std::to_string(reading) + ", \"s3_lists_kept\": " +
                                   std::to_string(s3.Count().listRequests - listed - reading);
        Report("s3kept_serving", n, serving, counts);
        Report("s3kept_store", n, storePart, counts);
        return seen >= n ? 0 : 1;   // the open before it uploaded a file into the bucket
    } catch (const StoreError& e) {
        std::fprintf(stderr, "%s\n", Narrow(e.Message()).c_str());
        return 2;
    }
}

// One folder rename as the extension asks for it, timed from the request to the answer.
int Rename(const std::wstring& item, const std::wstring& newName) {
    const std::wstring request = L"<TarvenNSE><Command>S3Rename</Command><Details><Loc>S3</Loc><Name>/$/" + XmlText(item) +
                                 L"</Name></Details><Details><Loc>S3</Loc><Name>" + XmlText(newName) +
                                 L"</Name></Details></TarvenNSE>";
    std::wstring answer;
    const double start = NowMs();
    const bool exchanged = Exchange(request, answer);
    const double took = NowMs() - start;
    const bool ok = exchanged && answer.find(L"<Summary>ok</Summary>") != std::wstring::npos;
    Report("rename", 0, {took}, std::string("\"ok\": ") + (ok ? "true" : "false"));
    if (!ok) std::fprintf(stderr, "%s\n", Narrow(answer).c_str());
    return ok ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring command = argc > 1 ? argv[1] : L"";
    if (command == L"produce" && argc == 7) return Produce(argv[2], argv[3], argv[4], ToInt(argv[5]), ToInt(argv[6]));
    if (command == L"s3kept" && argc == 7) return S3Kept(argv[2], argv[3], argv[4], ToInt(argv[5]), ToInt(argv[6]));
    if (command == L"rename" && argc == 4) return Rename(argv[2], argv[3]);
    std::fprintf(stderr, "usage: bench_companion produce|s3kept ENDPOINT-OR-STOREDIR SETTINGSFILE BUCKET N REPS\n");
    return 2;
}
