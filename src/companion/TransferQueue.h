// The companion's transfers, queued: uploads, downloads, copies, deletes and synchronisations run
// side by side up to a bound (the ParallelTransfers setting) and the rest wait their turn in the
// order they came. A request is carried out on its connection's own thread: Run blocks until the
// operation's turn has come and its work is over, so the answer still goes out when the work ends,
// and a client that went away meanwhile changes nothing (the transfer goes on to the end; only
// the answer's write fails).
//
// Every operation is a row of the one transfers window (TransfersWindow.h): its item, bytes,
// speed, time left and state, a Cancel that stops only that operation, and a Retry for a failed
// one. A retry runs the same work again on a thread of the queue's; its answer went out as a
// failure already, so its outcome shows in the window only.
#pragma once

#include "Store.h"
#include "Transfers.h"

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarven::companion {

class TransfersWindow;

enum class TransferState { Waiting, Running, Done, Failed, Cancelled };
// "waiting", "running", "done", "failed", "cancelled": the words the window shows.
const wchar_t* TransferStateText(TransferState state) noexcept;

// What one operation does; it may be run again (Retry), so it owns copies of what it needs.
using TransferWork = std::function<void(Outcome&)>;

// One operation as the window shows it, taken under the queue's lock.
struct TransferRow {
    uint64_t id = 0;
    std::wstring operation;       // "Upload", "Download", ...
    std::wstring item;            // the item moving now; the operation's items when not running
    TransferState state = TransferState::Waiting;
    bool cancelling = false;      // Cancel pressed, the work not stopped yet
    bool movesBytes = true;       // false for deletes: no bytes, speed or time left
    uint64_t itemDone = 0, itemSize = 0;
    uint64_t totalDone = 0;
    uint64_t items = 0;           // items begun so far
    double bytesPerSecond = 0;    // 0: not known yet
    std::wstring detail;          // why it failed
    std::wstring localFolder;     // a download's folder on this PC (Open folder); empty for others
    ULONGLONG runMs = 0;          // a finished one: how long it ran (its wait not counted)
};

class TransferQueue {
public:
    // parallel: how many operations run at once (at least 1). showAfterMs: how long an operation
    // waits or runs before the window appears.
    explicit TransferQueue(int parallel, DWORD showAfterMs = 500);
    // Cancels what is still queued or running (retries included) and waits for the retries.
    ~TransferQueue();
    TransferQueue(const TransferQueue&) = delete;
    TransferQueue& operator=(const TransferQueue&) = delete;

    // Carries out work in its turn on the calling thread and returns its outcome. operation names
    // it in the window, action says what happens to the items ("uploaded"), label names its items
    // until the first one begins. Never throws what the work throws: a StoreError becomes a failure
    // of label, anything else a failure saying the companion failed; only std::bad_alloc leaves,
    // when not even that failure could be recorded.
    Outcome Run(const std::wstring& operation, const std::wstring& action, const std::wstring& label, TransferWork work,
                bool movesBytes = true, const std::wstring& localFolder = {});
    // Told of every operation that has ended (done, failed or cancelled), on the thread that ran
    // it, outside the queue's lock: the notification of a long transfer's end comes from here.
    void SetFinishedListener(std::function<void(const TransferRow&)> listener);

    // The rows in the order they came, finished ones that have had their time taken out first.
    std::vector<TransferRow> Rows();
    // Stops one waiting or running operation, as the Cancel of its row. False when it is neither.
    bool Cancel(uint64_t id);
    // Runs a failed operation again, as the Retry of its row. False when it is not a failed one.
    bool Retry(uint64_t id);
    // Whether the window should be up now: an operation (of those after afterId) has waited or run
    // for showAfterMs.
    bool ShouldShow(uint64_t afterId = 0);

    int Parallel() const noexcept { return m_parallel; }
    // Opens the window now and brings it forward, with no operation as well (the icon's Transfers).
    void ShowWindowNow();

private:
    struct Job;
    friend struct Job;
    Outcome Execute(const std::shared_ptr<Job>& job);
    bool FirstInLine(const Job& job) const;   // under m_lock
    void Prune(ULONGLONG now);                // under m_lock
    void StartWindow();

    const int m_parallel;
    const DWORD m_showAfterMs;
    std::mutex m_lock;
    std::condition_variable m_turn;
    std::list<std::shared_ptr<Job>> m_jobs;
    uint64_t m_nextId = 1;
    int m_running = 0;
    std::atomic<bool> m_closing{false};

    struct RetryThread {
        std::thread thread;
        std::atomic<bool> finished{false};
    };
    std::list<RetryThread> m_retries;         // under m_lock

    std::function<void(const TransferRow&)> m_finished;   // under m_lock
    TransferRow RowOf(const Job& job, ULONGLONG now) const;   // under m_lock
    void Tell(const Job& job) noexcept;                        // not under m_lock

    std::once_flag m_windowOnce;
    std::unique_ptr<TransfersWindow> m_window;   // last: it reads the queue until it is gone
};

// "12 bytes", "3.4 KB", "12.0 MB", "1.5 GB".
std::wstring FormatBytes(uint64_t bytes);
// "3.4 MB/s"; empty when not known.
std::wstring FormatSpeed(double bytesPerSecond);
// "45 s", "3 min 20 s", "2 h 5 min"; empty when not known.
std::wstring FormatTimeLeft(uint64_t bytesLeft, double bytesPerSecond);

}  // namespace tarven::companion
