// The companion's record of its own unfinished work, so that a companion that died halfway
// (ended by the task manager, crashed, power cut) is cleaned up after at its next start: the
// partial files it wrote beside targets (in the store and on the PC), the multipart uploads S3
// still holds for it, and the folder moves (renames) it had under way, which are finished. Only what is recorded here is ever removed, and a partial file only when
// its name is one the companion gives its partial files: never a file of the user's.
//
// One small file per record in the journal folder, named after the process that wrote it, made
// before the work begins and removed when it is over; a record whose process no longer runs is
// work that was cut off.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tarven::companion {

// Where this companion keeps its records (made when missing). Until it is called, records are
// not kept (the stores work as before, for callers other than the companion).
void OpenJournal(const std::wstring& folder);
// The journal folder beside a settings file: "X.ini" keeps its records in "X.journal".
std::wstring JournalFolderFor(const std::wstring& settingsFile);

// A record that lasts as long as the object.
class JournalRecord {
public:
    JournalRecord() = default;
    ~JournalRecord();
    JournalRecord(JournalRecord&& other) noexcept : m_file(std::move(other.m_file)) { other.m_file.clear(); }
    JournalRecord& operator=(JournalRecord&& other) noexcept;
    JournalRecord(const JournalRecord&) = delete;
    JournalRecord& operator=(const JournalRecord&) = delete;
    // The work is over: the record goes.
    void Close() noexcept;
    // The work could not be finished or undone (an upload whose abort did not reach the server):
    // the record stays for the next start.
    void Keep() noexcept { m_file.clear(); }

private:
    friend JournalRecord RecordPartialFile(const std::wstring&);
    friend JournalRecord RecordUpload(const std::wstring&, const std::string&, const std::string&, const std::string&);
    friend JournalRecord RecordMove(const std::wstring&, const std::wstring&, const std::wstring&);
    std::wstring m_file;
};

// A partial file about to be made at path (its name one that IsCompanionPartialName knows).
JournalRecord RecordPartialFile(const std::wstring& path);
// A multipart upload (or copy) open on the server at endpoint.
JournalRecord RecordUpload(const std::wstring& endpoint, const std::string& bucket, const std::string& key,
                           const std::string& uploadId);

// A folder about to be moved object by object (copied, then each source deleted) from one path of
// the account to another ("bucket/key" as S3Path::Display writes them); identity is the store's
// (Store::Identity), so that only a companion on the same account carries it on.
JournalRecord RecordMove(const std::wstring& identity, const std::wstring& from, const std::wstring& to);

// The names the companion gives its partial files: "~tarven-<pid>-<n>.part" (the directory
// store) and "<target>.tarven-partial" (downloads from S3).
bool IsCompanionPartialName(const std::wstring& fileName);

struct RecoveryReport {
    size_t partialFilesRemoved = 0;
    size_t uploadsAborted = 0;
    size_t movesFinished = 0;
    size_t kept = 0;   // records whose work could not be undone now (the server away): tried again next start
    // For the user, one sentence each: the moves that could not be finished, and what is where.
    std::vector<std::wstring> movesLeft;
};
// Finishes a folder move a death cut off. True when the record can go: the move is over, or what
// could not be finished is said in *left (the user decides the rest). False keeps the record for
// a later start (another account, the server away).
using MoveFinisher = std::function<bool(const std::wstring& identity, const std::wstring& from, const std::wstring& to,
                                      std::wstring* left)>;
// Undoes the work of records left by companions that no longer run. abortUpload aborts an upload
// on endpoint and says whether it is gone; none when this companion cannot reach S3 (the record
// is kept for a start that can).
using AbortUpload = std::function<bool(const std::wstring& endpoint, const std::string& bucket, const std::string& key,
                                       const std::string& uploadId)>;
RecoveryReport RecoverJournal(const AbortUpload& abortUpload, const MoveFinisher& finishMove = {});

}  // namespace tarven::companion
