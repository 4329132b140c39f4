// An account's secret access key in the Windows Credential Manager: a generic credential of this
// user ("Tarven S3/<account name>", the access key id as its user name, the secret as its blob),
// persisted for this user on this machine. It is never written to the ini file, shown after it is
// saved, traced or logged; what holds it in memory is wiped when it goes.
#pragma once

#include <string>

namespace tarven::companion {

std::wstring SecretTarget(const std::wstring& account);
// False with the reason when the Credential Manager refused it.
bool SaveSecret(const std::wstring& account, const std::wstring& accessKeyId, const std::string& secret,
                std::wstring* reason);
// False when there is none for the account.
bool ReadSecret(const std::wstring& account, std::string* secret, std::wstring* accessKeyId = nullptr);
void DeleteSecret(const std::wstring& account);
// Wipes and clears a text that held a secret.
void WipeSecret(std::string& secret) noexcept;
void WipeSecret(std::wstring& secret) noexcept;

}  // namespace tarven::companion
