// The AWS CLI's profiles as the AWS CLI reads them: the config file (AWS_CONFIG_FILE, else
// %USERPROFILE%\.aws\config; sections "[default]" and "[profile name]") and the credentials file
// (AWS_SHARED_CREDENTIALS_FILE, else %USERPROFILE%\.aws\credentials; sections "[name]").
//
// A profile's keys come, in the AWS CLI's order, from role_arn (the source_profile's keys assume
// the role through STS, Sts.h; external_id and role_session_name as the AWS CLI takes them), the
// credentials file's static keys, the config file's credential_process (a program that prints the
// keys as JSON, as AWS documents it), then the config file's own static keys. A role with
// mfa_serial or credential_source gets a message saying what to do instead. A profile that signs in with AWS SSO and has none of these gets a
// message saying to run `aws sso login` (or to give it a credential_process).
#pragma once

#include "Credentials.h"
#include "Status.h"

#include <string>
#include <vector>

namespace tarven::s3 {

struct ProfileConfig {
    std::wstring region;
    std::wstring endpointUrl;
    std::wstring credentialProcess;
    std::wstring roleArn;
    std::wstring sourceProfile;
    std::wstring externalId;
    std::wstring roleSessionName;
    std::wstring mfaSerial;
    std::wstring credentialSource;
    bool sso = false;          // sso_start_url or sso_session
};

std::wstring AwsConfigFile();        // AWS_CONFIG_FILE or %USERPROFILE%\.aws\config; empty: none
std::wstring AwsCredentialsFile();   // AWS_SHARED_CREDENTIALS_FILE or %USERPROFILE%\.aws\credentials

// Every profile named in either file, each once, in the order first seen.
std::vector<std::wstring> ListAwsProfiles();
// One profile's settings from a config file ("[profile name]", or "[default]" / "[name]").
// A missing file or profile gives an empty config, never a failure.
ProfileConfig ReadProfileConfig(const std::wstring& configFile, const std::wstring& profile);

// Runs a credential_process command line and reads its JSON answer ({"Version": 1,
// "AccessKeyId", "SecretAccessKey", "SessionToken", "Expiration"}). The command is the user's own
// configuration and runs as given, without a window, for at most timeoutMs.
Status RunCredentialProcess(const std::wstring& commandLine, Credentials* out, unsigned timeoutMs = 60000) noexcept;

// A profile's keys in the order above, from the given files.
Status LoadProfileCredentials(const std::wstring& configFile, const std::wstring& credentialsFile,
                              const std::wstring& profile, Credentials* out) noexcept;

}  // namespace tarven::s3
