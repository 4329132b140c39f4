// STS AssumeRole, for the AWS CLI profiles that take a role (role_arn with source_profile): the
// source profile's keys sign a POST of the AssumeRole query (Signature Version 4, service "sts")
// and the answer's temporary keys are the profile's. The endpoint is the profile's endpoint_url
// when it has one (the AWS CLI applies it to every service), else STS of the profile's region.
#pragma once

#include "Credentials.h"
#include "Status.h"

#include <string>

namespace tarven::s3 {

struct AssumeRoleRequest {
    std::wstring roleArn;
    std::wstring sessionName;   // empty: "tarven-" and the time
    std::wstring externalId;    // empty: none
    std::wstring region;        // empty: us-east-1
    std::wstring endpoint;      // empty: https://sts[.region].amazonaws.com
    int durationSeconds = 3600;
};

Status AssumeRole(const Credentials& source, const AssumeRoleRequest& request, Credentials* out) noexcept;

}  // namespace tarven::s3
