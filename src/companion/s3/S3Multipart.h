// Work in parts: a small pool that runs parts on several threads, the progress of many parts
// reported as one, and the life cycle of a multipart upload (initiate, the parts in parallel,
// complete, or abort on any failure or a cancel so that no half-written object is left), which an
// upload from a file and a copy in ranges share: only where a part's bytes come from differs.
#pragma once

#include "S3Executor.h"
#include "Status.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tarven::s3 {

struct ClientConfig;
using Progress = std::function<bool(uint64_t done, uint64_t total)>;

// Runs fn(part) for parts 0..count-1 on at most `threads` threads; the first failure stops the
// rest from starting and is what is returned.
Status RunParts(size_t count, int threads, const std::function<Status(size_t)>& fn);

// Progress over many parts from many threads, reported one call at a time.
class PartProgress {
public:
    PartProgress(const Progress& progress, uint64_t total, size_t parts)
        : m_progress(progress), m_total(total), m_done(parts, 0) {}
    // The progress of one part, given the bytes of it moved so far; empty without a progress.
    std::function<bool(uint64_t)> ForPart(size_t part, uint64_t partSize);
    // A whole part done: reported with the others, false once the transfer is cancelled.
    bool PartDone(size_t part, uint64_t partSize);
    bool Cancelled();

private:
    bool Report(size_t part, uint64_t moved, uint64_t partSize);   // under m_lock

    const Progress& m_progress;
    uint64_t m_total;
    std::vector<uint64_t> m_done;
    std::mutex m_lock;
    bool m_cancelled = false;
};

// The part size for an object of size given the configured one: larger when the configured one
// would need more parts than S3 allows.
uint64_t FitPartSize(uint64_t size, uint64_t partSize);

// One part of a multipart upload: sends part `part` (0-based) to uploadId and gives the ETag the
// server gave it.
using SendPart = std::function<Status(size_t part, const std::string& uploadId, std::string* etag)>;

// Initiates a multipart upload of bucket/key, sends `parts` parts through sendPart on the
// configured number of threads, and completes it with their ETags in order; aborts it when any
// part or the completion fails. noUploadId is the message of an initiation answered without an
// upload id. config.onMultipart is told of the open upload and of its end.
Status RunMultipart(S3Executor& executor, const ClientConfig& config, const std::string& bucket, const std::string& key,
                    size_t parts, const wchar_t* noUploadId, const SendPart& sendPart);

}  // namespace tarven::s3
