/*
 * Keeps secrets in the Windows credential store, one generic credential per account. Saving,
 * reading and deleting all build the same target name from the account, so a renamed account no
 * longer finds its old entry. A secret that was read belongs to the caller, who wipes it with
 * WipeSecret after use.
 */
#include "SecretStore.h"

#include <windows.h>
#include <wincred.h>

namespace tarven::companion {

std::wstring SecretTarget(const std::wstring& account) { return L"Tarven S3/" + account; }

// SecureZeroMemory is not optimised away as a plain fill before clear() could be. It must run
// first, since clear() forgets the length without erasing the characters.
void WipeSecret(std::string& secret) noexcept {
    if (!secret.empty()) SecureZeroMemory(secret.data(), secret.size());
    secret.clear();
}

void WipeSecret(std::wstring& secret) noexcept {
    // The length is needed in bytes, not characters.
    if (!secret.empty()) SecureZeroMemory(secret.data(), secret.size() * sizeof(wchar_t));
    secret.clear();
}

bool SaveSecret(const std::wstring& account, const std::wstring& accessKeyId, const std::string& secret,
                std::wstring* reason) {
    // CREDENTIALW takes non-const pointers, hence these local copies, which must live until
    // CredWriteW returns.
    std::wstring target = SecretTarget(account);
    std::wstring user = accessKeyId;
    std::wstring comment = L"The secret access key of the Tarven S3 account \"" + account + L"\"";
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target.data();
    credential.Comment = comment.data();
    credential.UserName = user.data();
    // The blob is raw bytes with its length and no terminator, which ReadSecret relies on.
    credential.CredentialBlobSize = static_cast<DWORD>(secret.size());
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(secret.data()));
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    if (CredWriteW(&credential, 0)) return true;
    *reason = L"The Windows Credential Manager did not keep the secret (error " + std::to_wstring(GetLastError()) + L").";
    return false;
}

bool ReadSecret(const std::wstring& account, std::string* secret, std::wstring* accessKeyId) {
    PCREDENTIALW credential = nullptr;
    if (!CredReadW(SecretTarget(account).c_str(), CRED_TYPE_GENERIC, 0, &credential) || !credential) return false;
    secret->assign(reinterpret_cast<const char*>(credential->CredentialBlob), credential->CredentialBlobSize);
    if (accessKeyId) *accessKeyId = credential->UserName ? credential->UserName : L"";
    // CredFree only releases the memory, so the secret is erased from it beforehand.
    if (credential->CredentialBlob && credential->CredentialBlobSize)
        SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
    CredFree(credential);
    // A stored but empty secret counts as none.
    return !secret->empty();
}

void DeleteSecret(const std::wstring& account) { CredDeleteW(SecretTarget(account).c_str(), CRED_TYPE_GENERIC, 0); }

}  // namespace tarven::companion
