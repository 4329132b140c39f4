#include "Dispatcher.h"

#include "Answer.h"
#include "Dialogs.h"
#include "PropertiesWindow.h"
#include "Transfers.h"
#include "protocol/Staging.h"
#include "protocol/Vocabulary.h"

#include <algorithm>
#include <new>

namespace tarven::companion {

namespace {

using xml::kLocPC;
using xml::kLocS3;

// Empty components are kept: "a//b" gives "a", "" and "b", and an empty text gives one empty
// component, not none. Callers that mean the root must therefore test for an empty text first.
std::vector<std::wstring> SplitParts(const std::wstring& text) {
    std::vector<std::wstring> parts;
    size_t start = 0;
    for (;;) {
        const size_t slash = text.find(L'/', start);
        parts.push_back(text.substr(start, slash == std::wstring::npos ? std::wstring::npos : slash - start));
        if (slash == std::wstring::npos) return parts;
        start = slash + 1;
    }
}

// The reference points into the request, so it may be used only while the request lives. The form
// text serves only to tell the sender which fields belong in the element.
const RequestDetails& Only(const Request& request, const wchar_t* form) {
    if (request.details.size() != 1)
        throw RequestError(request.command + L" needs exactly one <Details> element (" + form + L").");
    return request.details.front();
}

// Refuses only an absent field. One that is present but empty passes, and a caller for whom empty
// is no good has to test that itself, as List does for More and Transfer for the PC folder.
const std::wstring& Need(const std::optional<std::wstring>& field, const Request& request, const wchar_t* what) {
    if (!field) throw RequestError(request.command + L" needs " + what + L".");
    return *field;
}

void NeedLoc(const RequestDetails& details, const Request& request, const wchar_t* loc) {
    if (details.loc != loc)
        throw RequestError(request.command + L": a <Details> element has <Loc>" + details.loc + L"</Loc> where " +
                           loc + L" belongs.");
}

// The S3 items of the item-list form: an empty PC Details, then one S3 Details per item, each
// with the folder and the item's path. Returns the folder (the same in every item) too.
std::vector<S3Path> ItemList(const Request& request, std::optional<S3Path>& folder) {
    if (request.details.empty()) throw RequestError(request.command + L" needs a <Details> element with <Loc>PC</Loc>.");
    NeedLoc(request.details.front(), request, kLocPC);
    std::vector<S3Path> items;
    for (size_t i = 1; i < request.details.size(); ++i) {
        const RequestDetails& details = request.details[i];
        NeedLoc(details, request, kLocS3);
        folder = ParseS3DirPath(Need(details.currentDir, request, L"a <CurrentDir> in each item"));
        items.push_back(ParseS3ItemPath(Need(details.name, request, L"a <Name> in each item")));
    }
    return items;
}

std::wstring Quoted(const S3Path& path) { return L"\"" + path.Display() + L"\""; }

// What a transfer's row names until its first item begins: the first item, and how many follow.
std::wstring Label(const std::wstring& first, size_t count) {
    // The early return also keeps count - 1 from wrapping round when count is 0. Two items give "x
    // and 1 other", three give "x and 2 others".
    if (count <= 1) return first;
    return first + L" and " + std::to_wstring(count - 1) + (count == 2 ? L" other" : L" others");
}

// Takes both kinds of slash, since the paths come from the PC side. Trailing ones go first, or
// "C:\data\" would give an empty name instead of "data".
std::wstring LastPathComponent(std::wstring path) {
    while (path.size() > 1 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// The action is the past participle that Describe builds its message with. Success carries no text
// at all.
std::wstring Finish(const Outcome& outcome, const std::wstring& action) {
    return outcome.Ok() ? OkAnswer(L"") : RefusalAnswer(outcome.Describe(action));
}

}  // namespace

S3Path ParseS3ItemPath(const std::wstring& text) {
    if (text.compare(0, 3, kS3RootMarker) != 0) throw RequestError(L"The path \"" + text + L"\" does not begin with /$/.");
    std::wstring rest = text.substr(3);
    if (rest.empty()) return {};
    if (rest.back() == L'/') rest.pop_back();   // a folder written as a directory path
    return S3Path{SplitParts(rest)};
}

S3Path ParseS3DirPath(const std::wstring& text) {
    if (text.compare(0, 3, kS3RootMarker) != 0) throw RequestError(L"The path \"" + text + L"\" does not begin with /$/.");
    std::wstring rest = text.substr(3);
    if (!rest.empty() && rest.back() == L'/') rest.pop_back();
    // The upload form writes the root as "/$//" (the root marker, an empty path and "/").
    if (rest.empty()) return {};
    return S3Path{SplitParts(rest)};
}

Dispatcher::Dispatcher(Store& store, Settings& settings, int pageSize)
    : m_store(store), m_settings(settings), m_pageSize(pageSize), m_transfers(settings.ParallelTransfers()) {
    try {
        OpenCacheOptions options;
        options.root = settings.CacheFolder();
        // Widened before the shift: 4096 MiB is 4294967296 bytes, which no longer fits in 32 bits.
        options.boundBytes = static_cast<uint64_t>(settings.OpenCacheMiB()) << 20;
        // Made in the body, not the initializer list, so that a failure can be caught and leave
        // m_open null. Open tests for that and refuses; no other command uses it.
        m_open = std::make_unique<OpenCache>(store, m_transfers, options);
    } catch (...) {
        // Everything else works without it.
    }
}

std::wstring Dispatcher::Handle(const std::wstring& requestText) noexcept {
    try {
        // Two levels, because the inner handlers build strings and can run out of memory
        // themselves. An exception thrown inside a handler is not seen by its sibling handlers,
        // only by the outer try; without that one it would end the process, as this function is
        // noexcept.
        try {
            // The parsed request is a temporary that lives until Dispatch returns, which keeps the
            // references handed out by Only and Need valid throughout a handler.
            return Dispatch(ParseRequest(requestText));
        } catch (const RequestError& e) {
            return RefusalAnswer(e.Message());
        } catch (const StoreError& e) {
            return RefusalAnswer(e.Message());
        } catch (const std::bad_alloc&) {
            return RefusalAnswer(L"The companion ran out of memory.");
        } catch (...) {
            return RefusalAnswer(L"The companion failed unexpectedly while carrying out the request.");
        }
    } catch (...) {
        // Even building the refusal failed (memory): a fixed answer the reader still understands.
        return L"<Results><Summary>failed</Summary><ErrorDetails>The companion ran out of memory.</ErrorDetails></Results>";
    }
}

std::wstring Dispatcher::Dispatch(const Request& request) {
    const std::wstring& c = request.command;
    const CommandId command = CommandFromText(c);
    if (command == CmdList) return List(request);
    // Anything else may change the store, and a store may show its own changes in a listing
    // already under way (the S3 store's kept pages do): a page made before or during the change
    // could show the store as it was.
    DropPrepared();
    struct DropAfter {
        Dispatcher& dispatcher;
        ~DropAfter() { dispatcher.DropPrepared(); }
    } dropAfter{*this};
    switch (command) {
        case CmdPCToS3: return Upload(request);
        case CmdS3ToPC: return Transfer(request, true);
        case CmdS3ToS3: return Transfer(request, false);
        case CmdS3Move: return Transfer(request, false, true);
        case CmdS3Rename: return Rename(request);
        case CmdS3MkDir: return MkDir(request);
        case CmdS3ReadACL: return ReadAcl(request);
        case CmdS3Open: return Open(request);
        case CmdS3CopyLink: return CopyLinkCommand(m_store, request);
        case CmdS3Properties: return PropertiesCommand(m_store, request);
        case CmdS3Delete:
        case CmdS3WriteACL:
        case CmdS3ExternalBuckets:
        case CmdS3Display:
        case CmdS3CloudFront:
        case CmdSynch: return ItemListCommand(request, command);
        case CmdS3DlgNewFolderName: return NewFolderName(request);
        case CmdLast: return RefusalAnswer(L"The companion has no remote folder picker (S3RemoteTreeFolderName).");
        default: break;
    }
    if (c.empty()) return RefusalAnswer(L"The request's <Command> is empty.");
    return RefusalAnswer(L"The companion does not know the command \"" + c + L"\".");
}

std::wstring Dispatcher::List(const Request& request) {
    const RequestDetails& details = Only(request, L"S3 and the folder's Name");
    NeedLoc(details, request, kLocS3);
    const S3Path dir = ParseS3DirPath(Need(details.name, request, L"the folder in <Name>"));
    const std::wstring& more = Need(request.more, request, L"a <More> element");
    int page = 0;
    if (more.empty() || more.size() > 9) throw RequestError(L"List: <More> must be a page number, not \"" + more + L"\".");
    for (wchar_t ch : more) {
        if (ch < L'0' || ch > L'9') throw RequestError(L"List: <More> must be a page number, not \"" + more + L"\".");
        page = page * 10 + (ch - L'0');
    }
    // Page 0 is always made afresh (it starts a listing), and making it prepares a new page 1
    // in place of any made for an earlier listing.
    std::shared_future<PageAnswer> prepared = page == 0 ? std::shared_future<PageAnswer>() : TakePrepared(dir.Display(), page);
    if (prepared.valid()) {
        try {
            PageAnswer answer = prepared.get();
            if (answer.next != 0) Prepare(dir, answer.next);
            return std::move(answer.text);
        } catch (...) {
            // Whatever went wrong while making it ahead is met again (or not) by making it now.
        }
    }
    PageAnswer answer = MakePage(dir, page);
    if (answer.next != 0) Prepare(dir, answer.next);
    return std::move(answer.text);
}

// Runs on the request's thread or on one started by Prepare. It must not take m_preparedMutex:
// Prepare can let go of an unfinished page while holding that mutex, and letting go waits for this
// function to end.
Dispatcher::PageAnswer Dispatcher::MakePage(const S3Path& dir, int page) {
    // A page ends at the entry count alone: the extension reads an answer of any length.
    PageLimits limits;
    limits.maxEntries = m_pageSize;
    const ListPage result = m_store.List(dir, page, limits);
    return {ListingAnswer(result.entries, result.next), result.next};
}

namespace {

// Pages made ahead that nobody asked for (a window closed half-way) go after this long; no more
// than this many are kept.
constexpr ULONGLONG kPreparedIdleMs = 30000;
// The age limit has no timer behind it. It is applied only when Prepare adds another page, and
// TakePrepared does not look at the age.
constexpr size_t kMostPrepared = 8;

}  // namespace

void Dispatcher::Prepare(const S3Path& dir, int page) {
    std::shared_future<PageAnswer> answer;
    try {
        // The async policy forces a thread of its own; the default one may put the work off until
        // get, and nothing would be made ahead. The task holds this, so the dispatcher must
        // outlive it, while the folder is copied because the caller's goes away when List returns.
        answer = std::async(std::launch::async, [this, dir, page] { return MakePage(dir, page); }).share();
    } catch (...) {
        return;   // no thread to spare: the page is made when it is asked for
    }
    const ULONGLONG now = GetTickCount64();
    std::lock_guard lock(m_preparedMutex);
    // A page exactly 30000 ms old stays, one of 30001 ms goes. Taking the iterator that erase
    // returns is what keeps the loop valid after a removal.
    for (auto it = m_prepared.begin(); it != m_prepared.end();)
        it = now - it->second.made > kPreparedIdleMs ? m_prepared.erase(it) : std::next(it);
    // Making room before the insertion keeps the map at eight entries or fewer, so removing one is
    // enough.
    if (m_prepared.size() >= kMostPrepared) {
        auto oldest = std::min_element(m_prepared.begin(), m_prepared.end(),
                                       [](const auto& a, const auto& b) { return a.second.made < b.second.made; });
        m_prepared.erase(oldest);
    }
    // The key must be built as List builds it for TakePrepared, from the folder's Display text and
    // the page number. An earlier page under the same key is replaced.
    m_prepared[{dir.Display(), page}] = Prepared{std::move(answer), now};
}

// Hands a prepared page out once and removes it, so asking for the same page again makes it anew.
// The caller waits on the future after the lock is released. With nothing prepared, the future
// returned is not valid.
std::shared_future<Dispatcher::PageAnswer> Dispatcher::TakePrepared(const std::wstring& dir, int page) {
    std::lock_guard lock(m_preparedMutex);
    const auto it = m_prepared.find({dir, page});
    if (it == m_prepared.end()) return {};
    std::shared_future<PageAnswer> answer = std::move(it->second.answer);
    m_prepared.erase(it);
    return answer;
}

void Dispatcher::DropPrepared() noexcept {
    // Taken out under the lock, let go outside it: letting go waits for a page still being made.
    std::map<std::pair<std::wstring, int>, Prepared> dropped;
    try {
        std::lock_guard lock(m_preparedMutex);
        dropped.swap(m_prepared);
    } catch (...) {
        // No lock to be had: nothing was taken out either, and nothing is prepared meanwhile
        // that the next page-0 request does not replace.
    }
}

std::wstring Dispatcher::Upload(const Request& request) {
    if (request.details.empty()) throw RequestError(L"PCToS3 needs the target folder in a last <Details>.");
    const RequestDetails& target = request.details.back();
    NeedLoc(target, request, kLocS3);
    const S3Path dir = ParseS3DirPath(Need(target.currentDir, request, L"the target folder in <CurrentDir>"));
    std::vector<std::wstring> paths;
    for (size_t i = 0; i + 1 < request.details.size(); ++i) {
        NeedLoc(request.details[i], request, kLocPC);
        paths.push_back(Need(request.details[i].name, request, L"a <Name> with each PC path"));
    }
    if (dir.IsRoot())
        throw StoreError(L"Files and folders are uploaded into a bucket or a folder, not the root of the account.");
    if (const auto entry = m_store.Stat(dir); !entry || entry->kind == EntryKind::File)
        throw StoreError(L"The target " + Quoted(dir) + L" does not exist.");
    if (paths.empty()) return OkAnswer(L"");
    Store& store = m_store;
    const Outcome outcome = m_transfers.Run(L"Upload", L"uploaded", Label(dir.Child(LastPathComponent(paths.front())).Display(), paths.size()),
                                            [&store, paths, dir](Outcome& o) { UploadPaths(store, paths, dir, o); });
    return Finish(outcome, L"uploaded");
}

std::wstring Dispatcher::Transfer(const Request& request, bool toPC, bool move) {
    if (request.details.empty()) throw RequestError(request.command + L" needs the target in a first <Details>.");
    NeedLoc(request.details.front(), request, kLocPC);
    const std::wstring& target = Need(request.details.front().currentDir, request, L"the target in <CurrentDir>");
    std::vector<S3Path> items;
    for (size_t i = 1; i < request.details.size(); ++i) {
        NeedLoc(request.details[i], request, kLocS3);
        items.push_back(ParseS3ItemPath(Need(request.details[i].name, request, L"a <Name> with each item")));
    }
    if (toPC && target.empty()) throw RequestError(L"S3ToPC needs a PC folder in <CurrentDir>.");
    // A download is the extension's staging of a drag or a paste: it goes into this user's own
    // staging folder and nowhere else, so that no request can make the companion write (or
    // overwrite) a file elsewhere on the PC.
    if (toPC) {
        if (const std::wstring why = WhyNotStagingTarget(target); !why.empty())
            throw RequestError(L"S3ToPC refused: " + why);
    }
    const S3Path dir = toPC ? S3Path{} : ParseS3DirPath(target);
    if (items.empty()) return OkAnswer(L"");
    Store& store = m_store;
    const std::wstring label = Label(items.front().Display(), items.size());
    if (toPC) {
        const Outcome outcome = m_transfers.Run(L"Download", L"downloaded", label,
                                                [&store, items, target](Outcome& o) { DownloadItems(store, items, target, o); },
                                                true, target);
        return Finish(outcome, L"downloaded");
    }
    if (move) {
        const Outcome outcome = m_transfers.Run(L"Move", L"moved", label,
                                                [&store, items, dir](Outcome& o) { MoveItems(store, items, dir, o); });
        return Finish(outcome, L"moved");
    }
    const Outcome outcome = m_transfers.Run(L"Copy", L"copied", label,
                                            [&store, items, dir](Outcome& o) { CopyItems(store, items, dir, o); });
    return Finish(outcome, L"copied");
}

std::wstring Dispatcher::Rename(const Request& request) {
    if (request.details.size() != 2)
        throw RequestError(L"S3Rename needs two <Details> elements: the item's path, then its new name.");
    for (const RequestDetails& details : request.details) NeedLoc(details, request, kLocS3);
    const S3Path item = ParseS3ItemPath(Need(request.details[0].name, request, L"the item's path in the first <Name>"));
    const std::wstring& newName = Need(request.details[1].name, request, L"the new name in the second <Name>");
    if (item.IsRoot()) throw StoreError(L"The root of the account cannot be renamed.");
    if (item.IsBucket())
        throw StoreError(L"Buckets cannot be renamed: S3 has no way to rename a bucket. Make a new bucket and move the items into it.");
    const auto entry = m_store.Stat(item);
    if (!entry) throw StoreError(Quoted(item) + L" cannot be renamed: it does not exist any more.");
    const bool isFile = entry->kind == EntryKind::File;
    const S3Path parent = item.Parent();
    if (const std::wstring why = WhyNotNewName(parent, newName, !isFile); !why.empty()) throw StoreError(why);
    if (newName == item.Name()) return OkAnswer(newName);
    const S3Path target = parent.Child(newName);
    // On a store whose names ignore letter case, a change of case alone names the item itself.
    const bool sameItem = m_store.NamesIgnoreCase() &&
                          CompareStringOrdinal(newName.c_str(), static_cast<int>(newName.size()), item.Name().c_str(),
                                               static_cast<int>(item.Name().size()), TRUE) == CSTR_EQUAL;
    bool replace = false;
    if (const auto existing = sameItem ? std::nullopt : m_store.Stat(target)) {
        if (existing->kind != EntryKind::File)
            throw StoreError(L"There is already a folder named \"" + newName + L"\" in " + Quoted(parent) +
                             L". Choose another name.");
        if (!isFile)
            throw StoreError(L"There is already a file named \"" + newName + L"\" in " + Quoted(parent) +
                             L": a folder cannot take its name. Choose another name.");
        // Explorer's own question: No leaves both as they are.
        if (!AskYesNo(kReplaceCaption, L"There is already a file named \"" + newName + L"\" in " + Quoted(parent) +
                                           L". Do you want to replace it?"))
            return OkAnswer(item.Name());
        replace = true;
    }
    // A store that renames in one step does it at once; the others copy and delete, as a
    // transfer the user can watch and cancel.
    if (m_store.MoveInPlace(item, target, replace)) return OkAnswer(newName);
    Store& store = m_store;
    // Shared with the work, which a Retry may run again after this answer.
    const auto count = std::make_shared<MoveCount>();
    // The row counts objects: each is copied on the server, its bytes never pass this way.
    const Outcome outcome = m_transfers.Run(
        L"Rename", L"renamed", item.Display(),
        [&store, item, target, replace, count](Outcome& o) {
            *count = MoveCount{};
            MoveItem(store, item, target, replace, o, *count);
        },
        false);
    if (outcome.Ok()) return OkAnswer(newName);
    return RefusalAnswer(DescribeMove(outcome, *count, item, target, L"rename"));
}

std::wstring Dispatcher::MkDir(const Request& request) {
    const RequestDetails& details = Only(request, L"S3, the folder and the new name");
    NeedLoc(details, request, kLocS3);
    const S3Path dir = ParseS3DirPath(Need(details.currentDir, request, L"the folder in <CurrentDir>"));
    std::wstring name = Need(details.name, request, L"the new name in <Name>");
    if (!name.empty() && name.back() == L'/') name.pop_back();
    if (name.empty()) throw StoreError(L"The new bucket or folder needs a name.");
    if (name.find(L'/') != std::wstring::npos) throw StoreError(L"The name \"" + name + L"\" may not contain \"/\".");
    if (dir.IsRoot()) {
        m_store.CreateBucket(name);
        return OkAnswer(L"");
    }
    // A folder's name follows the rules a renamed folder's does, on every store: a "." or ".."
    // folder (which S3 would keep) names its parent or itself in every path through it.
    if (const std::wstring why = WhyNotNewName(dir, name, true); !why.empty()) throw StoreError(why);
    m_store.CreateFolder(dir.Child(name));
    return OkAnswer(L"");
}

std::wstring Dispatcher::ReadAcl(const Request& request) {
    const RequestDetails& details = Only(request, L"S3, the folder and the item");
    NeedLoc(details, request, kLocS3);
    const S3Path item = ParseS3ItemPath(Need(details.name, request, L"the item in <Name>"));
    const Acl acl = m_store.GetAcl(item);
    std::wstring text = L"Item: " + item.Display() + L"\nOwner: " + acl.owner + L"\n\nGrants:\n";
    for (const AclGrant& grant : acl.grants) text += L"  " + grant.grantee + L": " + grant.permission + L"\n";
    ShowInfoWindow(L"ACL - " + item.Name(), text);
    return OkAnswer(L"");
}

std::wstring Dispatcher::Open(const Request& request) {
    const RequestDetails& details = Only(request, L"S3, the folder and the item");
    NeedLoc(details, request, kLocS3);
    const S3Path item = ParseS3ItemPath(Need(details.name, request, L"the item in <Name>"));
    if (item.IsRoot()) throw StoreError(L"The root of the account is not a file: only files are opened.");
    if (!m_open) throw StoreError(L"The companion's cache of opened files could not be started.");
    return OkAnswer(m_open->Open(item));
}

std::wstring Dispatcher::NewFolderName(const Request& request) {
    const RequestDetails& details = Only(request, L"S3 and the folder");
    NeedLoc(details, request, kLocS3);
    const S3Path dir = ParseS3DirPath(Need(details.currentDir, request, L"the folder in <CurrentDir>"));
    const bool bucket = dir.IsRoot();
    const auto name = AskText(bucket ? L"New Bucket" : L"New Folder",
                              bucket ? std::wstring(L"Name of the new bucket:")
                                     : L"Name of the new folder in " + Quoted(dir) + L":",
                              L"");
    // Cancel (or OK on an empty name) answers ok with no name: the extension then stops quietly.
    return OkAnswer(name ? *name : L"");
}

std::wstring Dispatcher::ItemListCommand(const Request& request, CommandId c) {
    std::optional<S3Path> folder;
    std::vector<S3Path> items = ItemList(request, folder);
    Outcome outcome;

    if (c == CmdS3Delete) {
        if (items.empty()) throw RequestError(L"S3Delete needs the items to delete.");
        Store& store = m_store;
        outcome = m_transfers.Run(L"Delete", L"deleted", Label(items.front().Display(), items.size()),
                                  [&store, items](Outcome& o) { DeleteItems(store, items, o); }, false);
        return Finish(outcome, L"deleted");
    }
    if (c == CmdS3WriteACL) {
        if (items.empty()) throw StoreError(L"Select the items whose ACL is to be set.");
        const auto acl = AskCannedAcl(L"ACL for " + std::to_wstring(items.size()) +
                                      (items.size() == 1 ? L" item" : L" items") +
                                      L" (and everything inside the selected folders):");
        if (!acl) return OkAnswer(L"");
        ApplyAcl(m_store, items, *acl, outcome);
        return Finish(outcome, L"given the ACL");
    }
    if (c == CmdS3ExternalBuckets) {
        const auto text = AskText(L"External Bucket", m_store.ExternalBucketPrompt(), L"");
        if (!text || text->empty()) return OkAnswer(L"");
        return OkAnswer(m_store.AddExternalBucket(*text));
    }
    if (c == CmdS3CloudFront) {
        m_store.CloudFront(items);
        return OkAnswer(L"");
    }
    // Display and Synchronize work on the open folder itself when nothing is selected; the
    // extension then sends no item and so no folder: that is the root.
    if (items.empty() && folder) items.push_back(*folder);
    if (c == CmdS3Display) {
        if (items.empty()) throw StoreError(L"Select the items to display.");
        std::wstring text;
        for (const S3Path& item : items) {
            const auto entry = item.IsRoot() ? std::nullopt : m_store.Stat(item);
            if (!text.empty()) text += L"\n";
            text += L"Name: " + (item.IsRoot() ? std::wstring(L"/") : item.Name()) + L"\n";
            if (!entry) {
                text += L"(does not exist)\n";
                continue;
            }
            text += L"Bucket: " + item.Bucket() + L"\nKey: " + item.Key() + L"\n";
            text += L"Kind: " + std::wstring(entry->kind == EntryKind::File ? L"file"
                                             : entry->kind == EntryKind::Bucket ? L"bucket" : L"folder") + L"\n";
            if (entry->kind == EntryKind::File) text += L"Size: " + std::to_wstring(entry->size) + L" bytes\n";
            text += L"Last modified: " + FormatS3Time(entry->lastModified) + L"\n";
            if (!entry->etag.empty()) text += L"ETag: " + entry->etag + L"\n";
            text += L"URL: " + m_store.Url(item) + L"\n";
        }
        ShowInfoWindow(L"Display", text);
        return OkAnswer(L"");
    }
    // Synch
    if (items.empty()) throw StoreError(L"Select the bucket or folder to synchronize.");
    for (const S3Path& item : items) {
        const auto entry = m_store.Stat(item);
        if (item.IsRoot() || !entry) {
            outcome.Fail(item.Display(), L"choose a bucket or a folder");
            continue;
        }
        if (entry->kind == EntryKind::File) {
            outcome.Fail(item.Display(), L"only buckets and folders are synchronized");
            continue;
        }
        const std::wstring remembered = m_settings.SynchFolder(item.Display());
        const auto pcDir = AskText(L"Synchronize", L"Folder on this computer to synchronize with " + Quoted(item) +
                                                       L" (newer files are copied both ways; nothing is deleted):",
                                   remembered);
        if (!pcDir || pcDir->empty()) return outcome.Ok() ? OkAnswer(L"") : RefusalAnswer(outcome.Describe(L"synchronized"));
        m_settings.SetSynchFolder(item.Display(), *pcDir);
        Store& store = m_store;
        const std::wstring folder = *pcDir;
        const Outcome one = m_transfers.Run(L"Synchronize", L"synchronized", item.Display(),
                                            [&store, item, folder](Outcome& o) { SynchFolder(store, item, folder, o); });
        outcome.done += one.done;
        outcome.failures.insert(outcome.failures.end(), one.failures.begin(), one.failures.end());
        if (one.cancelled) {
            outcome.cancelled = true;
            break;
        }
    }
    return Finish(outcome, L"synchronized");
}

}  // namespace tarven::companion
