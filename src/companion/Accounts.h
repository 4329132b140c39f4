// The accounts the user saved by name in the account window, one in use at a time. Each is a
// section "[Account <name>]" of the companion's ini file (the name percent-encoded as Settings
// encodes outside input), and [Companion] Account names the one in use. The ini file holds no
// secret: a typed-in key's secret is in the Credential Manager (SecretStore.h), an AWS CLI
// profile's keys stay in the AWS CLI's files.
//
// Without an account in use the [Companion] keys of older versions (Store, StoreType, Endpoint,
// Region, Profile, VirtualHostDomain) choose the store, as before.
#pragma once

#include "Settings.h"
#include "Store.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarven::companion {

enum class AccountKind { LocalFolder, Aws, S3Compatible };
enum class KeySource { Typed, Profile };

struct Account {
    std::wstring name;
    AccountKind kind = AccountKind::LocalFolder;
    std::wstring folder;              // LocalFolder: the folder whose sub-folders are the buckets
    std::wstring endpoint;            // S3Compatible: "http(s)://host[:port]"
    std::wstring region;              // empty: the profile's, else us-east-1
    std::wstring virtualHostDomain;   // S3Compatible: buckets named in the Host header; empty: path style
    KeySource keys = KeySource::Typed;
    std::wstring accessKeyId;         // Typed (its secret in the Credential Manager)
    std::wstring profile;             // Profile: a profile of the AWS CLI's files
};

class AccountBook {
public:
    explicit AccountBook(std::wstring iniFile);

    std::vector<std::wstring> Names() const;
    std::optional<Account> Find(const std::wstring& name) const;
    // Writes the account (replacing one of that name). False when the name is empty or too long.
    bool Save(const Account& account);
    // Removes the account and its secret.
    void Remove(const std::wstring& name);
    std::wstring InUse() const;
    void SetInUse(const std::wstring& name);

private:
    std::wstring m_file;
};

// The store the companion serves and how it names it: the command line's choice, else the
// account in use, else the older [Companion] keys, else the local folder Documents\Tarven.
// Throws StoreError when that store cannot start (no credentials, a bad endpoint).
struct ServedStore {
    std::unique_ptr<Store> store;
    std::wstring served;    // what the status window and the About window say (never a secret)
    std::wstring account;   // the account in use; empty when the command line or older keys chose
};
ServedStore MakeServedStore(const Options& options, Settings& settings);

// Whether the AWS tools would find keys without the companion's help: the environment's
// AWS_ACCESS_KEY_ID, or a credentials or config file.
bool AwsCredentialsPresent();

// What Test connection says for an account: the buckets it lists, or the error as S3 (or the
// folder) gives it. secret: a typed-in secret not saved yet; empty: the saved one.
std::wstring TestConnection(const Account& account, const std::string& secret);

}  // namespace tarven::companion
