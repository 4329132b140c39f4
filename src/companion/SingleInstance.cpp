#include "SingleInstance.h"

#include <sddl.h>

#include <vector>

namespace tarven::companion {

std::wstring CurrentUserSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size ? size : 1);
    const BOOL ok = size && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    CloseHandle(token);
    if (!ok) return {};
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) return {};
    std::wstring sid = text;
    LocalFree(text);
    return sid;
}

SingleInstance::~SingleInstance() {
    if (m_show) CloseHandle(m_show);
    if (m_mutex) {
        ReleaseMutex(m_mutex);
        CloseHandle(m_mutex);
    }
}

SingleInstance::Claim SingleInstance::Take(DWORD session, std::wstring* reason, DWORD endingWaitMs) {
    const std::wstring sid = CurrentUserSid();
    if (sid.empty()) {
        *reason = L"The companion could not find out which user runs it.";
        return Claim::Failed;
    }
    // Only this user may open the objects: another user's program can neither hold the place
    // nor make this companion come forward.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const std::wstring sddl = L"D:P(A;;GA;;;" + sid + L")";
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        *reason = L"The companion could not build the access list of its instance lock.";
        return Claim::Failed;
    }
    SECURITY_ATTRIBUTES security{sizeof security, descriptor, FALSE};
    const std::wstring base = L"Local\\TarvenCompanion.";
    const std::wstring owner = sid + L"." + std::to_wstring(session);
    m_show = CreateEventW(&security, FALSE, FALSE, (base + L"Show." + owner).c_str());
    m_mutex = CreateMutexW(&security, TRUE, (base + L"Instance." + owner).c_str());
    const DWORD error = GetLastError();
    LocalFree(descriptor);
    if (!m_mutex || !m_show) {
        *reason = L"The companion could not create its instance lock (error " + std::to_wstring(error) + L").";
        return Claim::Failed;
    }
    if (error != ERROR_ALREADY_EXISTS) return Claim::First;
    // Held, or left by a companion that died: an abandoned mutex is ours now. A companion that
    // was asked to quit and is still ending is waited for: this start takes over from it.
    DWORD waitMs = 0;
    if (HANDLE quit = OpenEventW(SYNCHRONIZE, FALSE, (base + L"Quit." + sid).c_str())) {
        if (WaitForSingleObject(quit, 0) == WAIT_OBJECT_0) waitMs = endingWaitMs;
        CloseHandle(quit);
    }
    const DWORD wait = WaitForSingleObject(m_mutex, waitMs);
    if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) return Claim::First;
    SetEvent(m_show);
    CloseHandle(m_mutex);
    m_mutex = nullptr;
    CloseHandle(m_show);
    m_show = nullptr;
    return Claim::AlreadyRunning;
}

}  // namespace tarven::companion
