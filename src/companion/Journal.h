// The companion's record of its own unfinished work, so that a companion that died halfway
// (ended by the task manager, crashed, power cut) is cleaned up after at its next start: the
// partial files it wrote beside targets (in the store and on the PC) and the multipart uploads
// S3 still holds for it. Only what is recorded here is ever removed, and a partial file only when
// its name is one the companion gives its partial files: never a file of the user's.
//
// One small file per record in the journal folder, named after the process that wrote it, made
// before the work begins and removed when it is over; a record whose process no longer runs is
// work that was cut off.
#pragma once

#include <functional>
#include <string>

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
    std::wstring m_file;
};

// A partial file about to be made at path (its name one that IsCompanionPartialName knows).
JournalRecord RecordPartialFile(const std::wstring& path);
// A multipart upload (or copy) open on the server at endpoint.
JournalRecord RecordUpload(const std::wstring& endpoint, const std::string& bucket, const std::string& key,
                           const std::string& uploadId);

// The names the companion gives its partial files: "~tarven-<pid>-<n>.part" (the directory
// store) and "<target>.tarven-partial" (downloads from S3).
bool IsCompanionPartialName(const std::wstring& fileName);

struct RecoveryReport {
    size_t partialFilesRemoved = 0;
    size_t uploadsAborted = 0;
    size_t kept = 0;   // records whose work could not be undone now (the server away): tried again next start
};
// Undoes the work of records left by companions that no longer run. abortUpload aborts an upload
// on endpoint and says whether it is gone; none when this companion cannot reach S3 (the record
// is kept for a start that can).
using AbortUpload = std::function<bool(const std::wstring& endpoint, const std::string& bucket, const std::string& key,
                                       const std::string& uploadId)>;
RecoveryReport RecoverJournal(const AbortUpload& abortUpload);

}  // namespace tarven::companion
