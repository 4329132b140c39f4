/*
 * Turns an AWS profile name into credentials, by way of the profile's role, its keys in either of
 * the two files or its credential_process. ForEachLine is the common reader beneath
 * ListAwsProfiles and ReadProfileConfig. LoadProfileCredentials enters LoadProfile, which for a
 * role profile goes to AssumeProfileRole and from there back into LoadProfile for the source
 * profile, with a depth count that ends loops. Failures travel back as a Status with a message for
 * the user, while the credentials are handed over through an out pointer. File contents and
 * program output are overwritten in memory after they have been parsed.
 */
#include "AwsProfiles.h"

#include "Sts.h"
#include "Text.h"

#include <windows.h>

#include <algorithm>
#include <new>

namespace tarven::s3 {

namespace {

// clear alone would leave the characters in the buffer, and a plain fill before it may be dropped
// by the optimiser; SecureZeroMemory is not. It covers the string's present length only, so a
// string must be wiped before it is shortened.
void Wipe(std::string& s) {
    if (!s.empty()) SecureZeroMemory(s.data(), s.size());
    s.clear();
}

std::wstring Env(const wchar_t* name) {
    // The first call returns the length with the terminator, the second without it: a value of 3
    // characters gives n = 4 and got = 3. got >= n means the variable grew between the calls;
    // that, an unset variable and an empty one all come back as an empty string.
    const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return {};
    std::wstring buf(n, L'\0');
    const DWORD got = GetEnvironmentVariableW(name, buf.data(), n);
    if (got == 0 || got >= n) return {};
    buf.resize(got);
    return buf;
}

bool ReadSmallFile(const std::wstring& path, std::string* content) {
    // Write sharing lets the file be read while another program has it open for writing.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size{};
    // A file of 1 MiB or more counts as unreadable, which also keeps the size within ReadFile's
    // DWORD.
    bool ok = GetFileSizeEx(file, &size) && size.QuadPart < (1 << 20);
    if (ok) {
        content->resize(static_cast<size_t>(size.QuadPart));
        DWORD got = 0;
        // An empty file is a success with no content, not a failed read.
        ok = content->empty() ||
             (ReadFile(file, content->data(), static_cast<DWORD>(content->size()), &got, nullptr) && got == content->size());
    }
    CloseHandle(file);
    // A byte order mark left in place would hide the "[" of a header on the first line, and that
    // section would be missed.
    if (content->size() >= 3 && content->compare(0, 3, "\xEF\xBB\xBF") == 0) content->erase(0, 3);
    return ok;
}

// Visits each "key = value" line with the name of its section (the config file's "profile "
// taken off). Lines that start with a blank continue a nested value (s3 = ...) and are skipped.
template <typename Visit>
void ForEachLine(const std::string& content, bool configFile, Visit visit) {
    // visit is called once for a header, with empty key and value and true as the last argument,
    // then once for each key line; a section without keys is thus reported too.
    std::string section;
    bool inSection = false;
    size_t pos = 0;
    while (pos <= content.size()) {
        size_t end = content.find('\n', pos);
        if (end == std::string::npos) end = content.size();
        const std::string_view raw = std::string_view(content).substr(pos, end - pos);
        pos = end + 1;
        // Tested on the raw line, since trimming removes the very blank that marks a nested value.
        const bool nested = !raw.empty() && (raw[0] == ' ' || raw[0] == '\t');
        std::string line = TrimAscii(raw);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line.front() == '[') {
            const size_t close = line.find(']');
            // "[profile dev]" gives "profile dev" here and, in the config file, "dev" below.
            // Without a closing bracket the rest of the line is the name.
            section = TrimAscii(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            inSection = true;
            // A config header without the prefix is still taken when it has no blank in it, such
            // as "[dev]"; "[sso-session x]" has one, so its lines are skipped up to the next
            // header.
            if (configFile && section.rfind("profile ", 0) == 0) section = TrimAscii(section.substr(8));
            else if (configFile && section != "default") inSection = section.find(' ') == std::string::npos;
            // Other sections of the config file ("[sso-session x]", "[services x]") are no profiles.
            if (inSection) visit(section, std::string(), std::string(), true);
            continue;
        }
        if (!inSection || nested) continue;
        // Only the first "=" divides the line, so "credential_process = tool --x=1" keeps "tool
        // --x=1" whole.
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string value = TrimAscii(line.substr(eq + 1));
        // Keys arrive in lower case, so visitors compare with lower-case names. The value is
        // overwritten as soon as visit returns: a visitor must copy what it keeps.
        visit(section, ToLowerAscii(TrimAscii(line.substr(0, eq))), value, false);
        Wipe(value);
        Wipe(line);
    }
}

// A flat JSON object's string and number members (what credential_process prints). False when
// the text is not one.
bool ParseFlatJson(const std::string& text, std::vector<std::pair<std::string, std::string>>* members) {
    // The one read position, moved by both helpers below. {"Version": 1, "AccessKeyId": "AB"}
    // yields the pairs Version, 1 and AccessKeyId, AB: a number is kept as its text.
    size_t i = 0;
    auto blanks = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
    };
    // Expects i on the opening quote and leaves it after the closing one. Characters are appended
    // as they are read, so out may be partly filled when the result is false.
    auto string = [&](std::string* out) -> bool {
        if (i >= text.size() || text[i] != '"') return false;
        ++i;
        while (i < text.size() && text[i] != '"') {
            char c = text[i++];
            if (c == '\\') {
                if (i >= text.size()) return false;
                const char e = text[i++];
                switch (e) {
                case 'n': c = '\n'; break;
                case 't': c = '\t'; break;
                case 'r': c = '\r'; break;
                case 'b': c = '\b'; break;
                case 'f': c = '\f'; break;
                case 'u': {
                    if (i + 4 > text.size()) return false;
                    const unsigned v = std::stoul(text.substr(i, 4), nullptr, 16);
                    i += 4;
                    if (v >= 0x80) return false;   // keys and tokens are ASCII
                    c = static_cast<char>(v);
                    break;
                }
                // A quote, a backslash or a slash after the backslash stands for itself.
                default: c = e;
                }
            }
            out->push_back(c);
        }
        if (i >= text.size()) return false;
        ++i;
        return true;
    };
    blanks();
    if (i >= text.size() || text[i] != '{') return false;
    ++i;
    blanks();
    // An empty object parses; RunCredentialProcess then refuses it for its missing members.
    if (i < text.size() && text[i] == '}') return true;
    for (;;) {
        blanks();
        std::string name, value;
        if (!string(&name)) return false;
        blanks();
        if (i >= text.size() || text[i] != ':') return false;
        ++i;
        blanks();
        if (i < text.size() && text[i] == '"') {
            if (!string(&value)) return false;
        } else {
            while (i < text.size() && text[i] != ',' && text[i] != '}') value.push_back(text[i++]);
            value = TrimAscii(value);
        }
        members->emplace_back(std::move(name), std::move(value));
        blanks();
        if (i < text.size() && text[i] == ',') {
            ++i;
            continue;
        }
        // Reading ends at the closing brace, so a line break printed after it does not matter.
        if (i < text.size() && text[i] == '}') return true;
        return false;
    }
}

}  // namespace

std::wstring AwsConfigFile() {
    // The variable names the file itself and wins over the user's profile folder. With neither set
    // the result is empty, which the functions here take as no such file.
    std::wstring path = Env(L"AWS_CONFIG_FILE");
    if (!path.empty()) return path;
    const std::wstring home = Env(L"USERPROFILE");
    return home.empty() ? std::wstring() : home + L"\\.aws\\config";
}

std::wstring AwsCredentialsFile() {
    std::wstring path = Env(L"AWS_SHARED_CREDENTIALS_FILE");
    if (!path.empty()) return path;
    const std::wstring home = Env(L"USERPROFILE");
    return home.empty() ? std::wstring() : home + L"\\.aws\\credentials";
}

std::vector<std::wstring> ListAwsProfiles() {
    std::vector<std::wstring> names;
    // The config file comes first: with default and dev there and default and ci in the
    // credentials file, the list is default, dev, ci. The flag tells ForEachLine which header
    // rules apply.
    const std::pair<std::wstring, bool> files[] = {{AwsConfigFile(), true}, {AwsCredentialsFile(), false}};
    for (const auto& [path, config] : files) {
        std::string content;
        if (path.empty() || !ReadSmallFile(path, &content)) continue;
        ForEachLine(content, config, [&](const std::string& section, const std::string&, const std::string&, bool header) {
            if (!header || section.empty()) return;
            const std::wstring name = FromUtf8(section);
            if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
        });
        Wipe(content);
    }
    return names;
}

ProfileConfig ReadProfileConfig(const std::wstring& configFile, const std::wstring& profile) {
    ProfileConfig config;
    std::string content, wanted;
    // Each obstacle gives a config with nothing set, the same as for a profile the file does not
    // have, so callers can judge only by the fields.
    if (configFile.empty() || !ToUtf8(profile, &wanted) || !ReadSmallFile(configFile, &content)) return config;
    // When a key or a whole section is repeated, the later value overwrites the earlier one. Keys
    // nested under another, such as s3, do not arrive here.
    ForEachLine(content, true, [&](const std::string& section, const std::string& key, const std::string& value, bool header) {
        if (header || section != wanted) return;
        if (key == "region") config.region = FromUtf8(value);
        else if (key == "endpoint_url") config.endpointUrl = FromUtf8(value);
        else if (key == "credential_process") config.credentialProcess = FromUtf8(value);
        else if (key == "role_arn") config.roleArn = FromUtf8(value);
        else if (key == "source_profile") config.sourceProfile = FromUtf8(value);
        else if (key == "external_id") config.externalId = FromUtf8(value);
        else if (key == "role_session_name") config.roleSessionName = FromUtf8(value);
        else if (key == "mfa_serial") config.mfaSerial = FromUtf8(value);
        else if (key == "credential_source") config.credentialSource = FromUtf8(value);
        else if (key == "sso_start_url" || key == "sso_session") config.sso = true;
    });
    Wipe(content);
    return config;
}

Status RunCredentialProcess(const std::wstring& commandLine, Credentials* out, unsigned timeoutMs) noexcept try {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0))
        return Status::Fail(L"CredentialProcess", L"the credential_process could not be started");
    // Both ends were created inheritable, but only the write end is meant for the program. If it
    // held the read end too, its writes would not fail once the companion stops reading.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION info{};
    // CreateProcessW may write into the command line buffer, so it gets a copy of its own.
    std::wstring line = commandLine;
    const BOOL started =
        CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info);
    // Saved before CloseHandle, which may change the last error.
    const DWORD startError = GetLastError();
    // The companion's own write end has to go, or the pipe would never count as closed and the
    // loop below would run until the deadline.
    CloseHandle(writeEnd);
    if (!started) {
        CloseHandle(readEnd);
        return Status::Fail(L"CredentialProcess", L"the credential_process \"" + commandLine +
                                                      L"\" could not be started (error " + std::to_wstring(startError) + L")");
    }
    CloseHandle(info.hThread);
    // Read until the program closes its output; a program that never does is ended by the
    // time-out below (its output end then closes too).
    std::string output;
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    bool timedOut = false;
    // ReadFile on an empty pipe blocks, so the loop peeks first and sleeps 10 ms between looks.
    // The deadline is tested only when nothing is waiting to be read; a program that keeps
    // printing is stopped by the 64 KiB bound instead.
    for (;;) {
        DWORD available = 0;
        if (!PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr)) break;   // closed: all read
        if (available == 0) {
            if (GetTickCount64() >= deadline) {
                timedOut = true;
                break;
            }
            Sleep(10);
            continue;
        }
        char buffer[4096];
        DWORD got = 0;
        if (!ReadFile(readEnd, buffer, std::min<DWORD>(available, sizeof buffer), &got, nullptr) || got == 0) break;
        if (output.size() + got > (64u << 10)) {
            timedOut = true;   // not a credential answer
            break;
        }
        output.append(buffer, got);
    }
    CloseHandle(readEnd);
    DWORD exitCode = 0;
    // After a time-out the || skips the wait and the program is ended directly. Otherwise its
    // output is closed already, and it gets up to 5 more seconds to exit.
    if (timedOut || WaitForSingleObject(info.hProcess, timedOut ? 0 : 5000) != WAIT_OBJECT_0) {
        TerminateProcess(info.hProcess, 1);
        CloseHandle(info.hProcess);
        Wipe(output);
        return Status::Fail(L"CredentialProcess", L"the credential_process \"" + commandLine +
                                                      L"\" did not answer within " + std::to_wstring(timeoutMs / 1000) +
                                                      L" seconds");
    }
    // Read only after the wait has succeeded; a program still running would report STILL_ACTIVE
    // here.
    GetExitCodeProcess(info.hProcess, &exitCode);
    CloseHandle(info.hProcess);
    // A non-zero code discards the output, even when keys were printed.
    if (exitCode != 0) {
        Wipe(output);
        return Status::Fail(L"CredentialProcess", L"the credential_process \"" + commandLine + L"\" ended with code " +
                                                      std::to_wstring(exitCode));
    }
    std::vector<std::pair<std::string, std::string>> members;
    // The result is kept and judged only after the loop below, so that the output and the members
    // are wiped for a malformed answer as well.
    const bool parsed = ParseFlatJson(output, &members);
    Wipe(output);
    Credentials found;
    std::string version;
    // When the program prints a name twice, the last value counts.
    for (auto& [name, value] : members) {
        if (name == "Version") version = value;
        else if (name == "AccessKeyId") found.accessKeyId = value;
        else if (name == "SecretAccessKey") found.secretAccessKey = value;
        else if (name == "SessionToken") found.sessionToken = value;
        Wipe(value);
    }
    // The version is compared as text: a missing one leaves the string empty and is refused like a
    // wrong one.
    if (!parsed || version != "1" || found.empty())
        return Status::Fail(L"CredentialProcess", L"the credential_process \"" + commandLine +
                                                      L"\" did not print {\"Version\": 1, \"AccessKeyId\": ..., "
                                                      L"\"SecretAccessKey\": ...}");
    // *out is written only from here on, so a failed run leaves the caller's credentials as they
    // were. LoadProfile replaces this source with one that names the profile.
    found.source = L"the credential_process of the profile";
    *out = std::move(found);
    return Status::Ok();
} catch (const std::bad_alloc&) {
    return Status::Fail(L"OutOfMemory", L"out of memory reading the credentials");
} catch (...) {
    return Status::Fail(L"CredentialProcess", L"the credential_process's answer could not be read");
}

namespace {

// Declared ahead because LoadProfile and AssumeProfileRole call each other. depth counts the
// source_profile steps taken so far.
Status LoadProfile(const std::wstring& configFile, const std::wstring& credentialsFile, const std::wstring& profile,
                   Credentials* out, int depth);

// A role profile: its source profile's keys, then STS's AssumeRole with them.
Status AssumeProfileRole(const std::wstring& configFile, const std::wstring& credentialsFile, const std::wstring& profile,
                         const ProfileConfig& config, Credentials* out, int depth) {
    const std::wstring export_ = L"`aws configure export-credentials --profile " + profile + L" --format process`";
    // This refusal and the two after it come before the source profile is read or STS is called,
    // so a role that cannot work costs no request.
    if (!config.mfaSerial.empty())
        return Status::Fail(L"NoCredentials", L"the profile \"" + profile + L"\" asks for an MFA code (mfa_serial), which "
                                                  L"the companion cannot ask for: give it a credential_process (" + export_ + L")");
    if (config.sourceProfile.empty())
        return Status::Fail(L"NoCredentials", L"the profile \"" + profile + L"\" takes the role " + config.roleArn +
                                                  (config.credentialSource.empty() ? L" without a source_profile"
                                                                                   : L" with credential_source, which the companion does not read") +
                                                  L": give it a source_profile or a credential_process (" + export_ + L")");
    // LoadProfileCredentials starts at 0 and each source step adds 1. Two role profiles a and b
    // that name each other run as a 0, b 1, a 2, b 3, a 4 and are refused at b 5; five role
    // profiles in a row that end in one with keys still pass.
    if (depth >= 5)
        return Status::Fail(L"NoCredentials", L"the profile \"" + profile + L"\" is part of a source_profile chain "
                                                  L"longer than 5 or a loop");
    // A chain resolves from its far end: if a names b and b names c, c's keys assume b's role, and
    // the keys from that assume a's.
    Credentials source;
    // A source profile that names itself takes its own static keys, as with the AWS CLI.
    Status s = config.sourceProfile == profile ? ReadCredentialsFile(credentialsFile, profile, &source)
                                               : LoadProfile(configFile, credentialsFile, config.sourceProfile, &source, depth + 1);
    if (!s.ok()) return s;
    AssumeRoleRequest request;
    request.roleArn = config.roleArn;
    request.sessionName = config.roleSessionName;
    request.externalId = config.externalId;
    // Region and endpoint are those of the role profile, not of its source.
    request.region = config.region;
    request.endpoint = config.endpointUrl;
    s = AssumeRole(source, request, out);
    if (!s.ok()) return Status::Fail(s.code, L"assuming the role " + config.roleArn + L" of profile " + profile + L": " + s.message, s.http);
    out->source = L"the role of profile " + profile;
    return s;
}

Status LoadProfile(const std::wstring& configFile, const std::wstring& credentialsFile, const std::wstring& profile,
                   Credentials* out, int depth) {
    const ProfileConfig config = ReadProfileConfig(configFile, profile);
    // A role wins over keys the same profile has; those serve only when source_profile names the
    // profile itself.
    if (!config.roleArn.empty()) return AssumeProfileRole(configFile, credentialsFile, profile, config, out, depth);
    // A failure here is not final: it is kept as the answer for the case that nothing further down
    // applies.
    Status fromFile = credentialsFile.empty()
                          ? Status::Fail(L"NoCredentials", L"no user profile folder for the credentials file")
                          : ReadCredentialsFile(credentialsFile, profile, out);
    if (fromFile.ok()) return fromFile;
    // From here the program alone decides: if it fails, keys in the config file are not tried.
    if (!config.credentialProcess.empty()) {
        const Status s = RunCredentialProcess(config.credentialProcess, out);
        if (s.ok()) out->source = L"the credential_process of profile " + profile;
        return s;
    }
    if (!configFile.empty()) {
        // Read into a local, so that a failed attempt does not touch *out.
        Credentials inConfig;
        if (ReadCredentialsFile(configFile, profile, &inConfig).ok()) {
            *out = std::move(inConfig);
            return Status::Ok();
        }
    }
    // Tested last, so a profile with SSO settings that also has a role, keys or a
    // credential_process has returned before this.
    if (config.sso)
        return Status::Fail(L"NoCredentials", L"the profile \"" + profile + L"\" signs in with AWS SSO: run `aws sso login "
                                                  L"--profile " + profile + L"` and give the profile a credential_process "
                                                  L"(`aws configure export-credentials --profile " + profile +
                                                  L" --format process`)");
    return fromFile;
}

}  // namespace

Status LoadProfileCredentials(const std::wstring& configFile, const std::wstring& credentialsFile,
                              const std::wstring& profile, Credentials* out) noexcept try {
    // Depth 0 is the profile the caller asked for. Either path may be empty: no config file means
    // no settings, and no credentials file counts as a failed read that the config file can still
    // make up for.
    return LoadProfile(configFile, credentialsFile, profile, out, 0);
} catch (const std::bad_alloc&) {
    return Status::Fail(L"OutOfMemory", L"out of memory reading the credentials");
}

}  // namespace tarven::s3
