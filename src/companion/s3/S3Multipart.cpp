/*
 * Moves large objects in parts: it opens an upload, spreads the parts over a few threads and ends
 * by completing or aborting. RunMultipart drives this, passing the upload id to each sendPart
 * call, while RunParts hands out indices and FinishMultipart receives the ETags and the first
 * failure. PartProgress folds byte counts from several threads into one total under one lock, and
 * a false from its callback sticks as a cancel.
 */
#include "S3Multipart.h"

#include "S3Client.h"
#include "S3Xml.h"
#include "Text.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace tarven::s3 {

namespace {

constexpr uint64_t kMaxParts = 10000;

// Completes a multipart upload whose parts all succeeded (s ok) with their ETags, in order;
// aborts it otherwise or when completing fails, and gives the first failure.
Status FinishMultipart(S3Executor& executor, const ClientConfig& config, const std::string& bucket,
                       const std::string& key, const std::string& uploadId, const std::vector<std::string>& etags,
                       Status s) {
    if (s.ok()) {
        std::string body = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
        // Part numbers count from 1 and the vector from 0, so etags[0] goes out as part 1.
        for (size_t i = 0; i < etags.size(); ++i)
            body += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + XmlEscape(etags[i]) +
                    "</ETag></Part>";
        body += "</CompleteMultipartUpload>";
        Operation complete;
        complete.method = L"POST";
        complete.bucket = bucket;
        complete.key = key;
        complete.query = {{"uploadId", uploadId}};
        complete.headers = {{"Content-Type", "application/xml"}};
        complete.body.memory = std::move(body);
        complete.errorMayComeWith200 = true;
        HttpResponse response;
        s = executor.Execute(complete, &response);
        if (s.ok()) {
            if (config.onMultipart) config.onMultipart(bucket, key, uploadId, false);
            return s;
        }
    }
    // Nothing of a failed upload may stay behind (S3 would keep, and bill, the parts).
    Operation abort;
    abort.method = L"DELETE";
    abort.bucket = bucket;
    abort.key = key;
    abort.query = {{"uploadId", uploadId}};
    HttpResponse ignored;
    // A failed abort does not replace s, which keeps the error that led here; onMultipart hears of
    // the end only when the abort went through.
    if (executor.Execute(abort, &ignored).ok() && config.onMultipart) config.onMultipart(bucket, key, uploadId, false);
    return s;
}

}  // namespace

Status RunParts(size_t count, int threads, const std::function<Status(size_t)>& fn) {
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex lock;
    Status first;
    auto worker = [&] {
        for (;;) {
            if (stop) return;
            const size_t part = next++;
            if (part >= count) return;
            Status s;
            // An exception leaving a std::thread's function would end the process, so it becomes a
            // failed Status here.
            try {
                s = fn(part);
            } catch (...) {
                s = OutOfMemory();
            }
            if (!s.ok()) {
                std::lock_guard<std::mutex> g(lock);
                if (first.ok()) first = s;
                stop = true;
                return;
            }
        }
    };
    // The calling thread counts as one of the n: 3 parts with 8 threads give n = 3, two pool
    // threads and this one. A count of 0 still gives 1, and that worker returns at once.
    const size_t n = std::max<size_t>(1, std::min<size_t>(count, static_cast<size_t>(std::max(1, threads))));
    std::vector<std::thread> pool;
    try {
        for (size_t i = 1; i < n; ++i) pool.emplace_back(worker);
    } catch (...) {
        // Fewer threads than asked: the ones there are (and this one) do the work.
    }
    worker();
    // The workers hold next, stop, lock and first by reference, so they must be joined before this
    // frame ends; afterwards first can be read without the lock.
    for (auto& t : pool) t.join();
    return first;
}

std::function<bool(uint64_t)> PartProgress::ForPart(size_t part, uint64_t partSize) {
    if (!m_progress) return {};
    return [this, part, partSize](uint64_t moved) {
        std::lock_guard<std::mutex> g(m_lock);
        return Report(part, moved, partSize);
    };
}

bool PartProgress::PartDone(size_t part, uint64_t partSize) {
    if (!m_progress) return true;
    std::lock_guard<std::mutex> g(m_lock);
    return Report(part, partSize, partSize);
}

bool PartProgress::Report(size_t part, uint64_t moved, uint64_t partSize) {
    if (m_cancelled) return false;
    // moved is the part's running total, so a part sent again overwrites its old figure instead of
    // being counted twice. The callback below runs under m_lock and must not call back into this
    // object.
    m_done[part] = std::min(moved, partSize);
    uint64_t sum = 0;
    for (uint64_t d : m_done) sum += d;
    if (!m_progress(sum, m_total)) m_cancelled = true;
    return !m_cancelled;
}

bool PartProgress::Cancelled() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_cancelled;
}

uint64_t FitPartSize(uint64_t size, uint64_t partSize) {
    // Rounds up to a whole MiB above size / kMaxParts. 100 GiB in 8 MiB parts would need 12800, so
    // the size becomes 11 MiB and the count 9310. partSize must not be 0.
    if ((size + partSize - 1) / partSize > kMaxParts) partSize = ((size / kMaxParts) | 0xFFFFF) + 1;
    return partSize;
}

Status RunMultipart(S3Executor& executor, const ClientConfig& config, const std::string& bucket, const std::string& key,
                    size_t parts, const wchar_t* noUploadId, const SendPart& sendPart) {
    Operation create;
    create.method = L"POST";
    create.bucket = bucket;
    create.key = key;
    create.query = {{"uploads", ""}};
    HttpResponse response;
    Status s = executor.Execute(create, &response);
    if (!s.ok()) return s;
    XmlElement root;
    s = ParseXml(response.body, &root);
    if (!s.ok()) return s;
    std::string uploadId;
    ToUtf8(root.ChildText(L"UploadId"), &uploadId);
    if (uploadId.empty()) return Status::Fail(L"MalformedAnswer", noUploadId);
    if (config.onMultipart) config.onMultipart(bucket, key, uploadId, true);

    // etags has its full size beforehand and each part writes just its own slot, so the threads
    // need no lock for it.
    std::vector<std::string> etags(parts);
    s = RunParts(parts, config.parallelParts, [&](size_t part) { return sendPart(part, uploadId, &etags[part]); });
    return FinishMultipart(executor, config, bucket, key, uploadId, etags, s);
}

}  // namespace tarven::s3
