// Where the S3 store's keys come from, in the order the AWS tools use: the environment
// (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN), then the profile from
// --profile, AWS_PROFILE or "default" as the AWS CLI reads it (AwsProfiles.h: a role, the shared
// credentials file, a credential_process, the config file's keys). A profile named on the command
// line wins over the environment, as with the AWS CLI.
//
// The secret and the session token never leave this struct except into a signature: Describe()
// is what a log may show.
#pragma once

#include "Status.h"

#include <string>

namespace tarven::s3 {

struct Credentials {
    std::string accessKeyId;
    std::string secretAccessKey;
    std::string sessionToken;
    std::wstring source;  // "environment" or "profile work in C:\...\credentials"

    Credentials() = default;
    Credentials(const Credentials&) = default;
    Credentials& operator=(const Credentials&) = default;
    ~Credentials();

    bool empty() const noexcept { return accessKeyId.empty() || secretAccessKey.empty(); }
    // The key id and where it came from; never the secret.
    std::wstring Describe() const;
};

// explicitProfile: the --profile option, empty when not given.
Status LoadCredentials(const std::wstring& explicitProfile, Credentials* out) noexcept;

// One profile of one credentials file (INI form: [name] sections, key = value lines, # and ;
// comments). Used by LoadCredentials; public for the tests.
Status ReadCredentialsFile(const std::wstring& path, const std::wstring& profile, Credentials* out) noexcept;

}  // namespace tarven::s3
