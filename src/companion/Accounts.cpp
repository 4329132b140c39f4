/*
 * Keeps accounts in an ini file, one section each, and turns the chosen one into a running store
 * or a connection test. AccountBook does the reading and writing; the secret is not in the file
 * but is fetched by account name with ReadSecret. MakeServedStore and TestConnection both go
 * through S3OptionsOf, so an S3 account is tested with the same endpoint, region and keys it is
 * served with. Missing keys surface as a StoreError, which MakeServedStore lets through and
 * TestConnection turns into text.
 */
#include "Accounts.h"

#include "DirectoryStore.h"
#include "S3Store.h"
#include "SecretStore.h"

#include "AwsProfiles.h"
#include "S3Client.h"
#include "Text.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>

namespace tarven::companion {

namespace {

// Sets account sections apart from others in the same file, such as [Companion]. The trailing
// space is part of it.
constexpr wchar_t kSectionPrefix[] = L"Account ";
constexpr size_t kMaxName = 100;

// A missing key and an empty value both read as an empty string. The buffer limits an encoded
// value to 4095 characters; a longer one is cut.
std::wstring Read(const std::wstring& file, const std::wstring& section, const wchar_t* key) {
    std::vector<wchar_t> buffer(4096);
    const DWORD n = GetPrivateProfileStringW(section.c_str(), key, L"", buffer.data(), static_cast<DWORD>(buffer.size()),
                                             file.c_str());
    return Settings::Decode(std::wstring(buffer.data(), n));
}

// An empty value removes the key instead of writing it, which Read gives back as empty all the
// same. The encoded temporary lives until the call returns, so its c_str() is valid throughout.
void Write(const std::wstring& file, const std::wstring& section, const wchar_t* key, const std::wstring& value) {
    WritePrivateProfileStringW(section.c_str(), key, value.empty() ? nullptr : Settings::Encode(value).c_str(),
                               file.c_str());
}

// Names() undoes this by cutting off the prefix and decoding the rest; the two have to change
// together.
std::wstring SectionOf(const std::wstring& name) { return kSectionPrefix + Settings::Encode(name); }

// These words are stored in the file and compared in Find. If one were changed here alone,
// accounts saved with it would load as local folders.
const wchar_t* KindText(AccountKind kind) {
    switch (kind) {
    case AccountKind::Aws: return L"AWS";
    case AccountKind::S3Compatible: return L"S3Compatible";
    default: return L"LocalFolder";
    }
}

// Whether the environment has the variable with a value.
bool EnvSet(const wchar_t* name) { return GetEnvironmentVariableW(name, nullptr, 0) > 1; }

bool FileThere(const std::wstring& path) {
    return !path.empty() && GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The profile's keys read again (its credential_process run again, its role assumed again) when
// S3 says the temporary ones have run out.
std::function<s3::Status(s3::Credentials*)> RefreshFrom(const std::wstring& profile) {
    // The profile's name is captured by value, as the function is kept in the client's options and
    // called long after this one has returned.
    return [profile](s3::Credentials* out) { return s3::LoadCredentials(profile, out); };
}

// The S3 store's options for an account: its endpoint, region and addressing, and its keys.
S3StoreOptions S3OptionsOf(const Account& account, const std::string& typedSecret) {
    S3StoreOptions s3;
    // Stays empty for AWS, even if the account carries an endpoint from the window's disabled
    // field.
    s3.endpoint = account.kind == AccountKind::S3Compatible ? account.endpoint : std::wstring();
    s3.region = account.region;
    if (account.kind == AccountKind::S3Compatible) s3.client.virtualHostDomain = account.virtualHostDomain;
    if (account.keys == KeySource::Profile) {
        s3.profile = account.profile.empty() ? std::wstring(L"default") : account.profile;
        const s3::ProfileConfig config = s3::ReadProfileConfig(s3::AwsConfigFile(), s3.profile);
        // The account's own region wins, then the profile's, then the us-east-1 set at the end. An
        // account without a region whose profile says eu-west-1 gets eu-west-1.
        if (s3.region.empty()) s3.region = config.region;
        if (s3.endpoint.empty() && account.kind == AccountKind::S3Compatible) s3.endpoint = config.endpointUrl;
        s3.client.refreshCredentials = RefreshFrom(s3.profile);
    } else {
        s3::Credentials credentials;
        std::string secret = typedSecret;
        // A secret passed in is used as it is, and the credential store is not asked. This is how
        // a secret can be tested before it is saved.
        if (secret.empty() && !ReadSecret(account.name, &secret))
            throw StoreError(L"The account \"" + account.name +
                             L"\" has no secret access key in the Windows Credential Manager: type it in the account window.");
        if (!s3::ToUtf8(account.accessKeyId, &credentials.accessKeyId) || credentials.accessKeyId.empty()) {
            WipeSecret(secret);
            throw StoreError(L"The account \"" + account.name + L"\" has no access key id.");
        }
        credentials.secretAccessKey = std::move(secret);
        // A move may leave the characters of a short string behind in its own buffer, so the
        // source is wiped as well.
        WipeSecret(secret);
        credentials.source = L"the Windows Credential Manager";
        s3.credentials = std::move(credentials);
    }
    if (s3.region.empty()) s3.region = L"us-east-1";
    return s3;
}

void Tune(S3StoreOptions& s3, const Settings& settings) {
    // Megabytes to bytes: 8 becomes 8 << 20 = 8388608. The cast comes before the shift, so that
    // 4096 MB gives 4294967296 and does not overflow 32 bits.
    s3.client.multipartThreshold = static_cast<uint64_t>(settings.MultipartThresholdMB()) << 20;
    s3.client.partSize = static_cast<uint64_t>(settings.MultipartChunkSizeMB()) << 20;
    s3.client.parallelParts = settings.MaxConcurrentRequests();
    s3.listingCacheSeconds = settings.ListingCacheSeconds();
}

}  // namespace

AccountBook::AccountBook(std::wstring iniFile) : m_file(std::move(iniFile)) {}

// Returns the decoded names in the order of their sections in the file.
std::vector<std::wstring> AccountBook::Names() const {
    std::vector<wchar_t> buffer(65536);
    const DWORD n = GetPrivateProfileSectionNamesW(buffer.data(), static_cast<DWORD>(buffer.size()), m_file.c_str());
    std::vector<std::wstring> names;
    const size_t prefix = std::wcslen(kSectionPrefix);
    // The buffer holds the section names one after another, each with its own terminator, and an
    // empty one at the end. Each step skips a name and its terminator; the loop ends at the empty
    // name or after n characters.
    for (const wchar_t* p = buffer.data(); p < buffer.data() + n && *p; p += std::wcslen(p) + 1) {
        const std::wstring section = p;
        // "Account Work" passes the 8-character prefix and gives "Work". A section that is the
        // prefix and nothing more has no name and is left out.
        if (section.size() > prefix && section.compare(0, prefix, kSectionPrefix) == 0)
            names.push_back(Settings::Decode(section.substr(prefix)));
    }
    return names;
}

std::optional<Account> AccountBook::Find(const std::wstring& name) const {
    const auto names = Names();
    // Needed because Read cannot tell a missing section from empty values: without it any name
    // would be found, as an empty local folder. The comparison is exact, upper and lower case
    // included.
    if (std::find(names.begin(), names.end(), name) == names.end()) return std::nullopt;
    const std::wstring section = SectionOf(name);
    Account account;
    account.name = name;
    const std::wstring kind = Read(m_file, section, L"Kind");
    // A missing or unknown kind is read as a local folder, just as anything but "Profile" under
    // Keys is read as typed keys.
    account.kind = kind == L"AWS" ? AccountKind::Aws : kind == L"S3Compatible" ? AccountKind::S3Compatible : AccountKind::LocalFolder;
    account.folder = Read(m_file, section, L"Folder");
    account.endpoint = Read(m_file, section, L"Endpoint");
    account.region = Read(m_file, section, L"Region");
    account.virtualHostDomain = Read(m_file, section, L"VirtualHostDomain");
    account.keys = Read(m_file, section, L"Keys") == L"Profile" ? KeySource::Profile : KeySource::Typed;
    account.accessKeyId = Read(m_file, section, L"AccessKeyId");
    account.profile = Read(m_file, section, L"Profile");
    return account;
}

// False only for a name that is empty or too long, and then the file is not touched. The secret is
// not part of what is written; the caller stores it separately.
bool AccountBook::Save(const Account& account) {
    if (account.name.empty() || account.name.size() > kMaxName) return false;
    const std::wstring section = SectionOf(account.name);
    // The section is written afresh: no value of an earlier kind stays behind.
    WritePrivateProfileStringW(section.c_str(), nullptr, nullptr, m_file.c_str());
    Write(m_file, section, L"Kind", KindText(account.kind));
    // For an S3 account the value is empty, so no Folder key is written. The fields below follow
    // the same rule: only what the kind and the key source use is kept.
    Write(m_file, section, L"Folder", account.kind == AccountKind::LocalFolder ? account.folder : L"");
    if (account.kind != AccountKind::LocalFolder) {
        Write(m_file, section, L"Endpoint", account.kind == AccountKind::S3Compatible ? account.endpoint : L"");
        Write(m_file, section, L"Region", account.region);
        Write(m_file, section, L"VirtualHostDomain",
              account.kind == AccountKind::S3Compatible ? account.virtualHostDomain : L"");
        Write(m_file, section, L"Keys", account.keys == KeySource::Profile ? L"Profile" : L"Typed");
        Write(m_file, section, L"AccessKeyId", account.keys == KeySource::Typed ? account.accessKeyId : L"");
        Write(m_file, section, L"Profile", account.keys == KeySource::Profile ? account.profile : L"");
    }
    return true;
}

void AccountBook::Remove(const std::wstring& name) {
    WritePrivateProfileStringW(SectionOf(name).c_str(), nullptr, nullptr, m_file.c_str());
    // The secret is stored under the account's name, so a new account with the same name would
    // otherwise pick up the old one's.
    DeleteSecret(name);
    // Clears the mark as well. If it went on naming a deleted account, MakeServedStore would throw
    // at the next start.
    if (InUse() == name) SetInUse(L"");
}

std::wstring AccountBook::InUse() const { return Read(m_file, L"Companion", L"Account"); }

void AccountBook::SetInUse(const std::wstring& name) { Write(m_file, L"Companion", L"Account", name); }

// Decides what is served, in this order: a store named on the command line, the account in use,
// the S3 settings of the ini file, a local folder. Only the account branches set result.account.
ServedStore MakeServedStore(const Options& options, Settings& settings) {
    ServedStore result;
    const bool commandLineChose = !options.storeDir.empty() || options.s3;
    std::optional<Account> account;
    if (!commandLineChose) {
        const AccountBook book(settings.File());
        const std::wstring inUse = book.InUse();
        if (!inUse.empty()) {
            account = book.Find(inUse);
            // An account that is named but missing is an error. Going on to the next choice would
            // serve a different store without the user noticing.
            if (!account) throw StoreError(L"The account in use, \"" + inUse + L"\", is not among the saved accounts.");
        }
    }
    if (account && account->kind == AccountKind::LocalFolder) {
        const std::wstring folder = account->folder.empty() ? Settings::DefaultStoreDir() : account->folder;
        auto directory = std::make_unique<DirectoryStore>(folder, settings);
        // Read before the move below, which leaves directory null.
        result.served = directory->Root();
        result.store = std::move(directory);
        result.account = account->name;
        return result;
    }
    if (account) {
        // No typed secret is handed over, so an account with typed keys takes the stored one.
        S3StoreOptions s3 = S3OptionsOf(*account, {});
        Tune(s3, settings);
        auto s3Store = std::make_unique<S3Store>(s3, settings);
        result.served = s3Store->Describe();
        result.store = std::move(s3Store);
        result.account = account->name;
        return result;
    }
    // The S3 option wins even when a folder is given as well. A folder given alone skips the ini
    // file's UseS3, so a command line naming a folder serves that folder whatever the settings
    // say.
    if (options.s3 || (options.storeDir.empty() && settings.UseS3())) {
        // Command-line options win over the ini file's. The secret never reaches the window:
        // Describe() names the endpoint, the region and the access key id only.
        S3StoreOptions s3;
        s3.endpoint = !options.endpoint.empty() ? options.endpoint : settings.Endpoint();
        s3.region = !options.region.empty() ? options.region : settings.Region();
        s3.profile = !options.profile.empty() ? options.profile : settings.Profile();
        if (!s3.profile.empty()) {
            // The AWS CLI's config file gives the profile's region and endpoint where nothing else does.
            const s3::ProfileConfig config = s3::ReadProfileConfig(s3::AwsConfigFile(), s3.profile);
            if (s3.region.empty()) s3.region = config.region;
            if (s3.endpoint.empty()) s3.endpoint = config.endpointUrl;
        }
        Tune(s3, settings);
        s3.client.virtualHostDomain = settings.VirtualHostDomain();
        s3.client.refreshCredentials = RefreshFrom(s3.profile);
        auto s3Store = std::make_unique<S3Store>(s3, settings);
        result.served = s3Store->Describe();
        result.store = std::move(s3Store);
        return result;
    }
    std::wstring storeDir = options.storeDir;
    // Command line first, then the ini file, then the default folder.
    if (storeDir.empty()) storeDir = settings.StoreDir();
    if (storeDir.empty()) storeDir = Settings::DefaultStoreDir();
    auto directory = std::make_unique<DirectoryStore>(storeDir, settings);
    result.served = directory->Root();
    result.store = std::move(directory);
    return result;
}

// Looks only for signs that keys have been set up: a variable with a value or one of the two
// files. It does not read the files, so true does not mean that the keys work.
bool AwsCredentialsPresent() {
    return EnvSet(L"AWS_ACCESS_KEY_ID") || FileThere(s3::AwsCredentialsFile()) || FileThere(s3::AwsConfigFile());
}

// Runs on the thread StartTest creates, so it works from its arguments alone and touches no
// window. The try covers the whole function body: whatever goes wrong comes back as text for the
// result box.
std::wstring TestConnection(const Account& account, const std::string& secret) try {
    if (account.kind == AccountKind::LocalFolder) {
        const std::wstring folder = account.folder.empty() ? Settings::DefaultStoreDir() : account.folder;
        // Only looks and creates nothing, so that a mistyped path is reported and not turned into
        // a new folder. A path that names a file gets the same answer.
        const DWORD attributes = GetFileAttributesW(folder.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
            return L"The folder " + folder + L" does not exist (it is made when the account is used).";
        std::vector<std::wstring> buckets;
        WIN32_FIND_DATAW found;
        HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &found);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring name = found.cFileName;
                // Each direct subfolder counts as a bucket; files and the "." and ".." entries do
                // not.
                if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && name != L"." && name != L"..")
                    buckets.push_back(name);
            } while (FindNextFileW(find, &found));
            FindClose(find);
        }
        std::wstring text = L"The folder " + folder + L" holds " + std::to_wstring(buckets.size()) + L" bucket(s)";
        // The first name follows a colon and the others a comma: two folders a and b give "holds 2
        // bucket(s): a, b." and an empty folder gives "holds 0 bucket(s)."
        for (size_t i = 0; i < buckets.size(); ++i) text += (i ? L", " : L": ") + buckets[i];
        return text + L".";
    }
    S3StoreOptions options = S3OptionsOf(account, secret);
    s3::Credentials credentials;
    // Set for typed keys only. A profile's keys are loaded here, and a failure to load them is
    // reported apart from an answer of the server.
    if (options.credentials) {
        credentials = *options.credentials;
    } else {
        const s3::Status s = s3::LoadCredentials(options.profile, &credentials);
        if (!s.ok()) return L"No keys: " + s.Text() + L".";
    }
    s3::ClientConfig config = options.client;
    config.endpoint = options.endpoint;
    config.region = options.region;
    // One attempt only, so the user sees a failure straight away instead of waiting through
    // repeats.
    config.maxAttempts = 1;
    s3::S3Client client;
    s3::Status s = client.Init(config, credentials);
    std::vector<s3::BucketInfo> buckets;
    // Runs only after Init has succeeded, so the status checked next is that of the first step
    // that failed.
    if (s.ok()) s = client.ListBuckets(&buckets);
    if (!s.ok()) return L"The server answered: " + s.Text();
    std::wstring text = L"Connected to " + client.Describe() + L". " + std::to_wstring(buckets.size()) + L" bucket(s)";
    for (size_t i = 0; i < buckets.size(); ++i) text += (i ? L", " : L": ") + buckets[i].name;
    return text + L".";
} catch (const StoreError& e) {
    // Comes from S3OptionsOf, whose messages already say which account lacks what.
    return e.Message();
} catch (...) {
    return L"The connection could not be tested (out of memory).";
}

}  // namespace tarven::companion
