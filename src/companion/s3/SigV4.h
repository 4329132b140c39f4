// AWS Signature Version 4 for S3: the canonical request, the string to sign, the signing key and
// the Authorization header. Pure functions over texts, so the tests can hold them against AWS's
// published examples and botocore's signer.
#pragma once

#include "Credentials.h"

#include <string>
#include <utility>
#include <vector>

namespace tarven::s3 {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct SignedRequest {
    std::string method;        // "GET"
    std::string canonicalUri;  // the path exactly as it is sent: already percent-encoded, "/" for none
    Pairs query;               // decoded names and values; encoded and sorted here
    Pairs headers;             // every header to sign (host, x-amz-date, x-amz-content-sha256, ...)
    std::string payloadHash;   // hex SHA-256 of the body, or "UNSIGNED-PAYLOAD"
};

extern const char kEmptyPayloadHash[];  // SHA-256 of nothing

// "a=1&b=2": names and values encoded, sorted by name then value.
std::string CanonicalQuery(const Pairs& query);
// Fills signedHeaders with "host;x-amz-date;..." when given.
std::string CanonicalRequest(const SignedRequest& request, std::string* signedHeaders = nullptr);
std::string StringToSign(const std::string& amzDate, const std::string& scope, const std::string& canonicalRequest);
// Hex signature of stringToSign with the key derived from secret, date (YYYYMMDD), region, service.
std::string Signature(const std::string& secret, const std::string& date, const std::string& region,
                      const std::string& service, const std::string& stringToSign);
// The whole header value: "AWS4-HMAC-SHA256 Credential=..., SignedHeaders=..., Signature=...".
// amzDate is the request's x-amz-date (YYYYMMDD'T'HHMMSS'Z').
std::string AuthorizationHeader(const SignedRequest& request, const Credentials& credentials,
                                const std::string& amzDate, const std::string& region,
                                const std::string& service = "s3");

// Query signing (a presigned request): the whole query that follows "?" in the address, with
// X-Amz-Algorithm, X-Amz-Credential, X-Amz-Date, X-Amz-Expires, X-Amz-SignedHeaders (host only,
// so that any client can send it), X-Amz-Security-Token with temporary credentials, and last
// X-Amz-Signature. canonicalUri as CanonicalRequest takes it; host exactly as the Host header will
// carry it; the payload is UNSIGNED-PAYLOAD.
std::string PresignedQuery(const std::string& method, const std::string& canonicalUri, const std::string& host,
                           const Credentials& credentials, const std::string& amzDate, const std::string& region,
                           unsigned expiresSeconds, const std::string& service = "s3");
// S3's longest validity of a presigned address: 7 days.
inline constexpr unsigned kLongestPresignSeconds = 7 * 24 * 3600;

}  // namespace tarven::s3
