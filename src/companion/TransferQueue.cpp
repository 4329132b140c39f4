#include "TransferQueue.h"

#include "Quit.h"
#include "TransfersWindow.h"

#include <algorithm>
#include <cwchar>
#include <deque>
#include <new>

namespace tarven::companion {

namespace {

// Finished rows stay this long for the user to see how they ended; a failed one longer, so that
// there is time to press its Retry. Beyond this many finished rows the oldest go at once.
constexpr ULONGLONG kDoneRowMs = 5000;
constexpr ULONGLONG kFailedRowMs = 120000;
constexpr size_t kMostFinishedRows = 20;
// The speed is the bytes of the last few seconds: an average from the start would hide a line
// that slowed down, one from the last moment jumps with every part.
constexpr ULONGLONG kSpeedWindowMs = 3000;
constexpr ULONGLONG kSampleEveryMs = 250;
constexpr ULONGLONG kLeastSpeedSpanMs = 500;
// How often a waiting operation looks again for a quit it has no event for.
constexpr auto kWaitStep = std::chrono::milliseconds(50);

bool Finished(TransferState state) {
    return state == TransferState::Done || state == TransferState::Failed || state == TransferState::Cancelled;
}

}  // namespace

// One operation: its work, its figures, and the Progress its work reports to.
struct TransferQueue::Job final : Progress {
    Job(TransferQueue& owner, uint64_t jobId) : queue(owner), id(jobId) {}

    void Begin(const std::wstring& what, uint64_t size) override {
        std::lock_guard lock(queue.m_lock);
        item = what;
        itemSize = size;
        itemDone = 0;
        ++items;
    }
    void Advance(uint64_t bytes) override {
        const ULONGLONG now = GetTickCount64();
        std::lock_guard lock(queue.m_lock);
        itemDone += bytes;
        totalDone += bytes;
        if (samples.empty() || now - samples.back().first >= kSampleEveryMs) {
            samples.emplace_back(now, totalDone);
            while (samples.size() > 1 && now - samples.front().first > kSpeedWindowMs) samples.pop_front();
        }
    }
    bool Cancelled() override { return cancelled.load() || queue.m_closing.load() || QuitRequested(); }

    // Under the queue's lock: back to the figures of an operation not yet begun.
    void Reset(ULONGLONG now) {
        state = TransferState::Waiting;
        queuedAt = now;
        startedAt = finishedAt = 0;
        item.clear();
        itemSize = itemDone = totalDone = items = 0;
        samples.clear();
        detail.clear();
        cancelled = false;
    }

    TransferQueue& queue;
    const uint64_t id;
    std::wstring operation, action, label;
    TransferWork work;
    bool movesBytes = true;

    // Under the queue's lock.
    std::wstring localFolder;
    TransferState state = TransferState::Waiting;
    ULONGLONG queuedAt = 0, startedAt = 0, finishedAt = 0;
    std::wstring item;
    uint64_t itemSize = 0, itemDone = 0, totalDone = 0, items = 0;
    std::deque<std::pair<ULONGLONG, uint64_t>> samples;   // (tick, totalDone)
    std::wstring detail;

    std::atomic<bool> cancelled{false};
};

const wchar_t* TransferStateText(TransferState state) noexcept {
    switch (state) {
    case TransferState::Waiting: return L"waiting";
    case TransferState::Running: return L"running";
    case TransferState::Done: return L"done";
    case TransferState::Failed: return L"failed";
    case TransferState::Cancelled: return L"cancelled";
    }
    return L"";
}

TransferQueue::TransferQueue(int parallel, DWORD showAfterMs)
    : m_parallel(std::max(parallel, 1)), m_showAfterMs(showAfterMs) {}

TransferQueue::~TransferQueue() {
    // Retries run on threads of the queue's own: they see the queue closing as a cancel.
    std::list<RetryThread> retries;
    {
        std::lock_guard lock(m_lock);
        m_closing = true;
        retries.swap(m_retries);
    }
    m_turn.notify_all();
    for (RetryThread& retry : retries)
        if (retry.thread.joinable()) retry.thread.join();
}

void TransferQueue::StartWindow() {
    // Made with the first operation, so a companion that never transfers has no window thread.
    std::call_once(m_windowOnce, [this] {
        try {
            m_window = std::make_unique<TransfersWindow>(*this);
        } catch (...) {
            // No window: the transfers still run, without being shown.
        }
    });
}

void TransferQueue::ShowWindowNow() {
    StartWindow();
    if (m_window) m_window->ShowNow();
}

Outcome TransferQueue::Run(const std::wstring& operation, const std::wstring& action, const std::wstring& label,
                           TransferWork work, bool movesBytes, const std::wstring& localFolder) {
    StartWindow();
    std::shared_ptr<Job> job;
    {
        std::lock_guard lock(m_lock);
        job = std::make_shared<Job>(*this, m_nextId++);
        job->operation = operation;
        job->action = action;
        job->label = label;
        job->work = std::move(work);
        job->movesBytes = movesBytes;
        job->localFolder = localFolder;
        job->Reset(GetTickCount64());
        Prune(GetTickCount64());
        m_jobs.push_back(job);
    }
    return Execute(job);
}

bool TransferQueue::FirstInLine(const Job& job) const {
    for (const auto& other : m_jobs) {
        if (other.get() == &job) return true;
        if (other->state == TransferState::Waiting && !other->cancelled) return false;
    }
    return true;
}

Outcome TransferQueue::Execute(const std::shared_ptr<Job>& job) {
    Outcome outcome;
    {
        std::unique_lock lock(m_lock);
        // In the order they came: a later operation never overtakes one waiting before it.
        while (m_running >= m_parallel || !FirstInLine(*job)) {
            if (job->Cancelled()) {
                job->state = TransferState::Cancelled;
                job->finishedAt = GetTickCount64();
                outcome.cancelled = true;
                lock.unlock();
                m_turn.notify_all();
                Tell(*job);
                return outcome;
            }
            m_turn.wait_for(lock, kWaitStep);
        }
        ++m_running;
        job->state = TransferState::Running;
        job->startedAt = GetTickCount64();
    }
    outcome.progress = job.get();
    bool brokeDown = false;
    try {
        try {
            job->work(outcome);
        } catch (const StoreError& e) {
            outcome.Fail(job->label, e.Message());
        } catch (const std::bad_alloc&) {
            outcome.Fail(job->label, L"the companion ran out of memory");
        } catch (...) {
            outcome.Fail(job->label, L"the companion failed unexpectedly");
        }
    } catch (...) {
        // Recording the failure failed (memory): the operation still ends, as failed.
        brokeDown = true;
    }
    outcome.progress = nullptr;
    std::wstring detail;
    try {
        if (!outcome.Ok()) detail = outcome.Describe(job->action);
    } catch (...) {
        // No text for the row (memory): its state still says how it ended.
    }
    {
        std::lock_guard lock(m_lock);
        --m_running;
        job->state = outcome.cancelled ? TransferState::Cancelled
                     : outcome.failures.empty() && !brokeDown ? TransferState::Done : TransferState::Failed;
        job->detail = std::move(detail);
        job->finishedAt = GetTickCount64();
    }
    m_turn.notify_all();
    Tell(*job);
    // The answer must not say it went well: the dispatcher answers that memory ran out.
    if (brokeDown) throw std::bad_alloc();
    return outcome;
}

void TransferQueue::Prune(ULONGLONG now) {
    for (auto it = m_jobs.begin(); it != m_jobs.end();) {
        const Job& job = **it;
        const ULONGLONG keep = job.state == TransferState::Failed ? kFailedRowMs : kDoneRowMs;
        it = Finished(job.state) && now - job.finishedAt > keep ? m_jobs.erase(it) : std::next(it);
    }
    size_t finished = 0;
    for (const auto& job : m_jobs) finished += Finished(job->state) ? 1 : 0;
    while (finished > kMostFinishedRows) {
        auto oldest = m_jobs.end();
        for (auto it = m_jobs.begin(); it != m_jobs.end(); ++it)
            if (Finished((*it)->state) && (oldest == m_jobs.end() || (*it)->finishedAt < (*oldest)->finishedAt)) oldest = it;
        m_jobs.erase(oldest);
        --finished;
    }
}

void TransferQueue::SetFinishedListener(std::function<void(const TransferRow&)> listener) {
    std::lock_guard lock(m_lock);
    m_finished = std::move(listener);
}

void TransferQueue::Tell(const Job& job) noexcept {
    try {
        std::function<void(const TransferRow&)> listener;
        TransferRow row;
        {
            std::lock_guard lock(m_lock);
            if (!m_finished) return;
            listener = m_finished;
            row = RowOf(job, GetTickCount64());
        }
        listener(row);
    } catch (...) {
        // Only a notification is lost.
    }
}

std::vector<TransferRow> TransferQueue::Rows() {
    const ULONGLONG now = GetTickCount64();
    std::lock_guard lock(m_lock);
    Prune(now);
    std::vector<TransferRow> rows;
    rows.reserve(m_jobs.size());
    for (const auto& job : m_jobs) rows.push_back(RowOf(*job, now));
    return rows;
}

TransferRow TransferQueue::RowOf(const Job& job, ULONGLONG now) const {
    TransferRow row;
    row.id = job.id;
    row.operation = job.operation;
    row.state = job.state;
    row.item = job.state == TransferState::Running && !job.item.empty() ? job.item : job.label;
    row.cancelling = job.cancelled && !Finished(job.state);
    row.movesBytes = job.movesBytes;
    row.itemDone = job.itemDone;
    row.itemSize = job.itemSize;
    row.totalDone = job.totalDone;
    row.items = job.items;
    row.detail = job.detail;
    row.localFolder = job.localFolder;
    if (Finished(job.state) && job.startedAt) row.runMs = job.finishedAt - job.startedAt;
    if (job.state == TransferState::Running && !job.samples.empty()) {
        const auto& [since, bytes] = job.samples.front();
        if (now - since >= kLeastSpeedSpanMs)
            row.bytesPerSecond = static_cast<double>(job.totalDone - bytes) * 1000.0 / static_cast<double>(now - since);
    }
    return row;
}

bool TransferQueue::Cancel(uint64_t id) {
    {
        std::lock_guard lock(m_lock);
        const auto it = std::find_if(m_jobs.begin(), m_jobs.end(), [id](const auto& job) { return job->id == id; });
        if (it == m_jobs.end() || Finished((*it)->state)) return false;
        (*it)->cancelled = true;
    }
    m_turn.notify_all();
    return true;
}

bool TransferQueue::Retry(uint64_t id) {
    std::lock_guard lock(m_lock);
    // Looked at under the lock: a retry begun while the queue closes would never be waited for.
    if (m_closing) return false;
    for (auto it = m_retries.begin(); it != m_retries.end();) {
        if (!it->finished) {
            ++it;
            continue;
        }
        it->thread.join();
        it = m_retries.erase(it);
    }
    const auto it = std::find_if(m_jobs.begin(), m_jobs.end(), [id](const auto& job) { return job->id == id; });
    if (it == m_jobs.end() || (*it)->state != TransferState::Failed) return false;
    std::shared_ptr<Job> job = *it;
    // Queued again behind whatever waits now, as a new request would be.
    m_jobs.erase(it);
    m_jobs.push_back(job);
    job->Reset(GetTickCount64());
    RetryThread& retry = m_retries.emplace_back();
    try {
        retry.thread = std::thread([this, job, &retry] {
            try {
                Execute(job);
            } catch (...) {
                // Execute records everything itself; nothing may leave the thread.
            }
            retry.finished = true;
        });
    } catch (...) {
        m_retries.pop_back();
        job->state = TransferState::Failed;
        job->finishedAt = GetTickCount64();
        job->detail = L"No thread could be started to run it again.";
        return false;
    }
    return true;
}

bool TransferQueue::ShouldShow(uint64_t afterId) {
    const ULONGLONG now = GetTickCount64();
    std::lock_guard lock(m_lock);
    for (const auto& job : m_jobs)
        if (job->id > afterId && !Finished(job->state) && now - job->queuedAt >= m_showAfterMs) return true;
    return false;
}

std::wstring FormatBytes(uint64_t bytes) {
    if (bytes < 1024) return std::to_wstring(bytes) + (bytes == 1 ? L" byte" : L" bytes");
    const wchar_t* units[] = {L"KB", L"MB", L"GB", L"TB"};
    double value = static_cast<double>(bytes) / 1024.0;
    size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < sizeof units / sizeof *units) {
        value /= 1024.0;
        ++unit;
    }
    wchar_t text[32];
    std::swprintf(text, 32, L"%.1f %ls", value, units[unit]);
    return text;
}

std::wstring FormatSpeed(double bytesPerSecond) {
    if (bytesPerSecond <= 0) return {};
    return FormatBytes(static_cast<uint64_t>(bytesPerSecond)) + L"/s";
}

std::wstring FormatTimeLeft(uint64_t bytesLeft, double bytesPerSecond) {
    if (bytesPerSecond <= 0) return {};
    const double seconds = static_cast<double>(bytesLeft) / bytesPerSecond;
    if (seconds > 100.0 * 3600) return L"more than 100 h";
    const auto s = static_cast<uint64_t>(seconds + 0.5);
    if (s < 60) return std::to_wstring(s) + L" s left";
    if (s < 3600) return std::to_wstring(s / 60) + L" min " + std::to_wstring(s % 60) + L" s left";
    return std::to_wstring(s / 3600) + L" h " + std::to_wstring(s % 3600 / 60) + L" min left";
}

}  // namespace tarven::companion
