// The folder operations behind Properties and Copy link: pass-through commands whose window the
// companion shows, owned by the Explorer window they were asked from.
#include "folder/S3NSEFolder.h"

#include "link/Background.h"
#include "ui/CommandRefusal.h"
#include "protocol/Vocabulary.h"
#include "link/PipeClient.h"
#include "link/ResponseReader.h"
#include "trace/Bug.h"
#include "pidl/PidlTrace.h"

#include <memory>

namespace tarven {

namespace {

HWND TopLevel(HWND window) noexcept {
    if (!window || !IsWindow(window)) return nullptr;
    HWND root = GetAncestor(window, GA_ROOT);
    return root ? root : window;
}

constexpr DWORD kLinkQuestionMs = 1000;

}  // namespace

HRESULT S3NSEFolder::_Properties(HWND owner, const LPCITEMIDLIST* selection, UINT count) try {
    TracePidl(552, 4000, 900, L"S3NSEFolder::_Properties", m_pidl.get());
    CommandRequest request;
    RETURN_IF_FAILED(BuildItemRequest(selection, count, CmdS3Properties, request));
    if (count == 0) {
        // The folder itself: its own path, the root marker alone at the root.
        wchar_t folderPath[MAX_PATH] = {};
        DWORD folderCount = MAX_PATH;
        RETURN_IF_FAILED(m_PidlMgr.GetPathOrRoot(m_pidl.get(), folderPath, &folderCount));
        ItemRecord item;
        item.Name = m_PidlMgr.IsRoot(m_pidl.get()) ? std::wstring(kS3RootMarker) : MakeS3Path(folderPath);
        request.Items.push_back(std::move(item));
    }
    request.Owner = TopLevel(owner);
    RETURN_IF_FAILED(SendCommandInBackgroundShowingRefusal(request, owner, nullptr));
    return S_OK;
}
COM_BARRIER_END

HRESULT S3NSEFolder::_CopyLink(HWND owner, const LPCITEMIDLIST* selection, UINT count) try {
    TracePidl(552, 4000, 901, L"S3NSEFolder::_CopyLink", m_pidl.get());
    // Without items the request would be the question whether links are made at all.
    if (count == 0) return S_OK;
    CommandRequest request;
    RETURN_IF_FAILED(BuildItemRequest(selection, count, CmdS3CopyLink, request));
    request.Owner = TopLevel(owner);
    RETURN_IF_FAILED(SendCommandInBackgroundShowingRefusal(request, owner, nullptr));
    return S_OK;
}
COM_BARRIER_END

bool S3NSEFolder::_CompanionMakesLinks() noexcept try {
    struct Question {
        std::wstring request;
        bool makes = false;
        unique_handle done{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    };
    auto question = std::make_shared<Question>();
    if (!question->done) return false;
    CommandRequest request;
    request.Id = CmdS3CopyLink;
    question->request = BuildCommandRequest(request);
    const bool started = RunInBackground([question] {
        std::wstring answer;
        if (SUCCEEDED(RunExchange(question->request.c_str(), answer, kLinkQuestionMs))) {
            try {
                const CommandResult result = ResponseReader::ReadCommandResult(answer.c_str(), answer.size());
                question->makes = result.Summary == xml::kSummaryOk;
            } catch (...) {
                question->makes = false;
            }
        }
        SetEvent(question->done.get());
    });
    if (!started) return false;
    // Not a wait that serves messages: the menu being built must not be re-entered meanwhile.
    if (WaitForSingleObject(question->done.get(), kLinkQuestionMs + 500) != WAIT_OBJECT_0) return false;
    return question->makes;
} catch (...) {
    return false;
}

}  // namespace tarven
