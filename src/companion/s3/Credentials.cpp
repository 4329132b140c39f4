/*
 * Finds the access keys that S3 requests are signed with. A complete key pair in the environment
 * is used when no profile is named; otherwise a profile name is settled and handed, with both file
 * paths, to LoadProfileCredentials. The INI reader works on one section of one file, collecting
 * into a local Credentials and assigning the caller's only on success, so a failure leaves *out as
 * it was. Running out of memory comes back as a Status, since an exception leaving these noexcept
 * functions would end the process.
 */
#include "Credentials.h"

#include "AwsProfiles.h"
#include "Text.h"

#include <windows.h>

#include <new>
#include <vector>

namespace tarven::s3 {

namespace {

// The bytes are zeroed before clear(), because afterwards size() is 0 and would cover nothing.
// SecureZeroMemory is a write the compiler may not drop as dead.
void Wipe(std::string& s) {
    if (!s.empty()) SecureZeroMemory(s.data(), s.size());
    s.clear();
}

// The sizing call counts the terminator, the second call does not: for "abc" n is 4 and got is 3.
// got >= n means the value grew between the calls. Unset and empty variables both give false with
// *value cleared.
bool Env(const wchar_t* name, std::wstring* value) {
    value->clear();
    const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return false;
    std::wstring buf(n, L'\0');
    const DWORD got = GetEnvironmentVariableW(name, buf.data(), n);
    if (got == 0 || got >= n) return false;
    buf.resize(got);
    *value = std::move(buf);
    return !value->empty();
}

bool EnvUtf8(const wchar_t* name, std::string* value) {
    std::wstring wide;
    if (!Env(name, &wide)) return false;
    return ToUtf8(wide, value) && !value->empty();
}

}  // namespace

// Declaring the destructor and the copy operations leaves this type without a move, so std::move
// on a Credentials copies and the source wipes its own strings here.
Credentials::~Credentials() {
    Wipe(secretAccessKey);
    Wipe(sessionToken);
}

std::wstring Credentials::Describe() const {
    return L"access key " + Widen(accessKeyId) + L" from " + source;
}

Status ReadCredentialsFile(const std::wstring& path, const std::wstring& profile, Credentials* out) noexcept try {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return Status::Fail(L"NoCredentials", L"the credentials file " + path + L" cannot be read");
    std::string content;
    LARGE_INTEGER size{};
    // Files of 1048576 bytes or more are refused, which also keeps the casts to size_t and DWORD
    // lossless.
    bool ok = GetFileSizeEx(file, &size) && size.QuadPart < (1 << 20);
    if (ok) {
        content.resize(static_cast<size_t>(size.QuadPart));
        DWORD got = 0;
        ok = content.empty() || (ReadFile(file, content.data(), static_cast<DWORD>(content.size()), &got, nullptr) &&
                                 got == content.size());
    }
    CloseHandle(file);
    if (!ok) {
        Wipe(content);
        return Status::Fail(L"NoCredentials", L"the credentials file " + path + L" cannot be read");
    }

    std::string wanted;
    if (!ToUtf8(profile, &wanted)) wanted.clear();
    // With a byte order mark left in place, a header on the first line would not start with '['.
    if (content.size() >= 3 && content.compare(0, 3, "\xEF\xBB\xBF") == 0) content.erase(0, 3);

    Credentials found;
    bool inProfile = false, sawProfile = false;
    size_t pos = 0;
    // A last line without '\n' sets end to size(), so pos becomes size() + 1 and the loop stops.
    while (pos <= content.size()) {
        size_t end = content.find('\n', pos);
        if (end == std::string::npos) end = content.size();
        std::string line = TrimAscii(std::string_view(content).substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line.front() == '[') {
            const size_t close = line.find(']');
            std::string name = TrimAscii(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            // The config file's "[profile x]" form is accepted here too.
            if (name.rfind("profile ", 0) == 0) name = TrimAscii(name.substr(8));
            // found is not reset at a header, so repeated sections of one name add up and later
            // values win.
            inProfile = name == wanted;
            sawProfile = sawProfile || inProfile;
            Wipe(name);
            continue;
        }
        if (!inProfile) {
            Wipe(line);
            continue;
        }
        // Only the first '=' splits, so a value ending in "==" stays whole.
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = ToLowerAscii(TrimAscii(line.substr(0, eq)));
        std::string value = TrimAscii(line.substr(eq + 1));
        if (key == "aws_access_key_id") found.accessKeyId = value;
        else if (key == "aws_secret_access_key") found.secretAccessKey = value;
        else if (key == "aws_session_token" || key == "aws_security_token") found.sessionToken = value;
        Wipe(value);
        Wipe(line);
    }
    Wipe(content);
    if (!sawProfile)
        return Status::Fail(L"NoCredentials", L"the profile \"" + profile + L"\" is not in " + path);
    if (found.empty())
        return Status::Fail(L"NoCredentials", L"the profile \"" + profile + L"\" in " + path +
                                                  L" has no aws_access_key_id and aws_secret_access_key");
    found.source = L"profile " + profile + L" in " + path;
    *out = std::move(found);
    return Status::Ok();
} catch (const std::bad_alloc&) {
    return Status::Fail(L"OutOfMemory", L"out of memory reading the credentials");
}

Status LoadCredentials(const std::wstring& explicitProfile, Credentials* out) noexcept try {
    if (explicitProfile.empty()) {
        Credentials env;
        if (EnvUtf8(L"AWS_ACCESS_KEY_ID", &env.accessKeyId) && EnvUtf8(L"AWS_SECRET_ACCESS_KEY", &env.secretAccessKey)) {
            // The token is optional, and is read only once both keys are present, so it never
            // joins a profile's keys.
            EnvUtf8(L"AWS_SESSION_TOKEN", &env.sessionToken);
            env.source = L"the environment";
            *out = std::move(env);
            return Status::Ok();
        }
    }
    std::wstring profile = explicitProfile;
    if (profile.empty() && !Env(L"AWS_PROFILE", &profile)) profile = L"default";

    // The credentials file's keys, else what the config file gives the profile (AwsProfiles.h).
    return LoadProfileCredentials(AwsConfigFile(), AwsCredentialsFile(), profile, out);
} catch (const std::bad_alloc&) {
    return Status::Fail(L"OutOfMemory", L"out of memory reading the credentials");
}

}  // namespace tarven::s3
