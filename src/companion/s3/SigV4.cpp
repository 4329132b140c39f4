/*
 * Signs S3 and STS requests with Signature Version 4, either as an Authorization header or as a
 * presigned query. Both ways build a SignedRequest, reduce it to canonical text, hash that into
 * the string to sign, and run it through a key derived from secret, date, region and service.
 * Nothing is kept between calls. The server rebuilds the same text from what it receives, so the
 * caller must send exactly the method, path, query and headers that were signed.
 */
#include "SigV4.h"

#include "Crypto.h"
#include "Text.h"

#include <algorithm>

namespace tarven::s3 {

const char kEmptyPayloadHash[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string CanonicalQuery(const Pairs& query) {
    Pairs encoded;
    encoded.reserve(query.size());
    for (const auto& [name, value] : query) encoded.emplace_back(UriEncode(name, false), UriEncode(value, false));
    // Sorting comes after encoding, since the order is that of the encoded bytes. Comparing pairs
    // rather than joined text matters too: "a" comes before "a-b", whereas "a-b=1" would sort
    // before "a=1".
    std::sort(encoded.begin(), encoded.end());
    std::string out;
    for (const auto& [name, value] : encoded) {
        if (!out.empty()) out.push_back('&');
        out += name;
        // The equals sign is written even for an empty value, so a bare "uploads" is signed as
        // "uploads=".
        out.push_back('=');
        out += value;
    }
    return out;
}

// Header values: leading and trailing blanks trimmed, runs of blanks inside made one.
static std::string TrimAll(std::string_view value) {
    std::string out;
    bool blank = false;
    for (char c : TrimAscii(value)) {
        if (c == ' ' || c == '\t') {
            blank = true;
            continue;
        }
        // A blank is held back until another character follows, so "a \t b" becomes "a b".
        if (blank) out.push_back(' ');
        blank = false;
        out.push_back(c);
    }
    return out;
}

std::string CanonicalRequest(const SignedRequest& request, std::string* signedHeaders) {
    Pairs headers;
    for (const auto& [name, value] : request.headers) headers.emplace_back(ToLowerAscii(TrimAscii(name)), TrimAll(value));
    // Names are already in lower case, so repeats differing only in case end up side by side for
    // the merge below. The stable sort keeps their values in the order given.
    std::stable_sort(headers.begin(), headers.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string canonicalHeaders, names;
    for (size_t i = 0; i < headers.size(); ++i) {
        // Repeated names become one line with their values joined by commas.
        if (i > 0 && headers[i].first == headers[i - 1].first) {
            // Drops the line break of the previous entry: "x:1\n" followed by a second x with
            // value 2 becomes "x:1,2\n". The name is not listed again in the signed names.
            canonicalHeaders.pop_back();
            canonicalHeaders += "," + headers[i].second + "\n";
            continue;
        }
        canonicalHeaders += headers[i].first + ":" + headers[i].second + "\n";
        if (!names.empty()) names.push_back(';');
        names += headers[i].first;
    }
    if (signedHeaders) *signedHeaders = names;
    // canonicalHeaders already ends in a line break, so the one added after it makes the blank
    // line the format requires before the names.
    return request.method + "\n" + (request.canonicalUri.empty() ? "/" : request.canonicalUri) + "\n" +
           CanonicalQuery(request.query) + "\n" + canonicalHeaders + "\n" + names + "\n" + request.payloadHash;
}

std::string StringToSign(const std::string& amzDate, const std::string& scope, const std::string& canonicalRequest) {
    return "AWS4-HMAC-SHA256\n" + amzDate + "\n" + scope + "\n" + Hex(Sha256(canonicalRequest));
}

std::string Signature(const std::string& secret, const std::string& date, const std::string& region,
                      const std::string& service, const std::string& stringToSign) {
    std::string seed = "AWS4" + secret;
    Bytes key(seed.begin(), seed.end());
    SecureZeroMemory(seed.data(), seed.size());
    // Each HMAC result is the key of the next, which ties the signing key to one day, region and
    // service. The intermediate keys are zeroed once used, with SecureZeroMemory because a plain
    // memset before destruction may be optimized away.
    Bytes kDate = HmacSha256(key, date);
    SecureZeroMemory(key.data(), key.size());
    Bytes kRegion = HmacSha256(kDate, region);
    Bytes kService = HmacSha256(kRegion, service);
    Bytes kSigning = HmacSha256(kService, "aws4_request");
    const Bytes signature = HmacSha256(kSigning, stringToSign);
    for (Bytes* k : {&kDate, &kRegion, &kService, &kSigning})
        if (!k->empty()) SecureZeroMemory(k->data(), k->size());
    return Hex(signature);
}

std::string AuthorizationHeader(const SignedRequest& request, const Credentials& credentials,
                                const std::string& amzDate, const std::string& region, const std::string& service) {
    // The scope's day is cut from amzDate itself, so the two cannot disagree around midnight.
    const std::string date = amzDate.substr(0, 8);
    const std::string scope = date + "/" + region + "/" + service + "/aws4_request";
    std::string signedHeaders;
    const std::string canonical = CanonicalRequest(request, &signedHeaders);
    const std::string signature =
        Signature(credentials.secretAccessKey, date, region, service, StringToSign(amzDate, scope, canonical));
    return "AWS4-HMAC-SHA256 Credential=" + credentials.accessKeyId + "/" + scope +
           ", SignedHeaders=" + signedHeaders + ", Signature=" + signature;
}

std::string PresignedQuery(const std::string& method, const std::string& canonicalUri, const std::string& host,
                           const Credentials& credentials, const std::string& amzDate, const std::string& region,
                           unsigned expiresSeconds, const std::string& service) {
    const std::string date = amzDate.substr(0, 8);
    const std::string scope = date + "/" + region + "/" + service + "/aws4_request";
    SignedRequest request;
    request.method = method;
    request.canonicalUri = canonicalUri;
    request.query = {{"X-Amz-Algorithm", "AWS4-HMAC-SHA256"},
                     {"X-Amz-Credential", credentials.accessKeyId + "/" + scope},
                     {"X-Amz-Date", amzDate},
                     {"X-Amz-Expires", std::to_string(expiresSeconds)},
                     {"X-Amz-SignedHeaders", "host"}};
    // The token has to join the query before signing, because the signature covers it.
    // CanonicalQuery sorts it into place, between X-Amz-Expires and X-Amz-SignedHeaders.
    if (!credentials.sessionToken.empty()) request.query.emplace_back("X-Amz-Security-Token", credentials.sessionToken);
    request.headers = {{"host", host}};
    request.payloadHash = "UNSIGNED-PAYLOAD";
    const std::string signature =
        Signature(credentials.secretAccessKey, date, region, service, StringToSign(amzDate, scope, CanonicalRequest(request)));
    // The returned text comes from the same function as the signed one, so both match byte for
    // byte. The signature is appended last as it cannot cover itself.
    return CanonicalQuery(request.query) + "&X-Amz-Signature=" + signature;
}

}  // namespace tarven::s3
