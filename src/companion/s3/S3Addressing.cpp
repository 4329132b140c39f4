#include "S3Addressing.h"

#include "S3Client.h"
#include "Text.h"

#include <algorithm>

namespace tarven::s3 {

namespace {

bool IsAlnum(wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9');
}

// Usable as a DNS label under s3.amazonaws.com and inside its wildcard certificate.
bool VirtualHostable(const std::string& bucket) {
    if (bucket.size() < 3 || bucket.size() > 63) return false;
    for (char c : bucket)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return bucket.front() != '-' && bucket.back() != '-';
}

// A host name of labels of letters, digits and '-': it becomes part of the Host header, so it
// can carry nothing else (no port, path, user info or header break).
bool ValidDomain(const std::wstring& domain) {
    if (domain.empty() || domain.size() > 253 || domain.front() == L'.' || domain.back() == L'.') return false;
    size_t label = 0;
    for (wchar_t c : domain) {
        if (c == L'.') {
            if (label == 0) return false;
            label = 0;
        } else if (IsAlnum(c) || c == L'-') {
            if (++label > 63) return false;
        } else {
            return false;
        }
    }
    return true;
}

// "/bucket[/key]" for path style; "/" for the service.
std::string PathStyle(const std::string& bucket, const std::string& key) {
    return bucket.empty() ? "/" : "/" + UriEncode(bucket, false) + (key.empty() ? "" : "/" + EncodeKey(key));
}

}  // namespace

bool ValidRegion(const std::string& region) {
    if (region.empty() || region.size() > 32) return false;
    for (char c : region)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

// The path as the server rebuilds it to check the signature: it decodes the key and encodes it
// again the standard way, in which '.' is never escaped. Only a dot segment carries "%2E" (a '%'
// of a key is sent as "%25"), so that is all there is to undo. Signed as sent, a key with a "."
// or ".." segment is refused as SignatureDoesNotMatch by the RADOS Gateway.
std::string CanonicalPath(const std::string& path) {
    std::string out;
    for (size_t i = 0; i < path.size(); ++i) {
        if (path.compare(i, 3, "%2E") == 0) {
            out += '.';
            i += 2;
        } else {
            out += path[i];
        }
    }
    return out;
}

// Keys are encoded byte by byte with '/' kept. A segment that is "." or ".." is written as %2E
// escapes: sent plainly, a server or proxy that normalises paths would take it for a step up and
// reach another key or another bucket.
std::string EncodeKey(const std::string& key) {
    std::string out;
    size_t start = 0;
    for (;;) {
        const size_t slash = key.find('/', start);
        const std::string segment = key.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (segment == "." || segment == "..") {
            for (size_t i = 0; i < segment.size(); ++i) out += "%2E";
        } else {
            out += UriEncode(segment, false);
        }
        if (slash == std::string::npos) break;
        out.push_back('/');
        start = slash + 1;
    }
    return out;
}

std::string QueryText(const Pairs& query) {
    Pairs encoded;
    for (const auto& [n, v] : query) encoded.emplace_back(UriEncode(n, false), UriEncode(v, false));
    std::sort(encoded.begin(), encoded.end());
    std::string out;
    for (const auto& [n, v] : encoded) {
        out += out.empty() ? "?" : "&";
        out += n;
        if (!v.empty()) out += "=" + v;
    }
    return out;
}

std::string CopySource(const std::string& bucket, const std::string& key) {
    return "/" + UriEncode(bucket, false) + "/" + EncodeKey(key);
}

Status Addressing::Init(const ClientConfig& config) {
    if (!ToUtf8(config.region, &m_region) || !ValidRegion(m_region))
        return Status::Fail(L"InvalidRegion", L"\"" + config.region + L"\" is not a region name");
    m_aws = config.endpoint.empty();
    if (!m_aws) {
        Status s = ParseEndpoint(config.endpoint, &m_endpoint);
        if (!s.ok()) return s;
    }
    if (!config.virtualHostDomain.empty() && (m_aws || !ValidDomain(config.virtualHostDomain)))
        return Status::Fail(L"InvalidEndpoint", L"\"" + config.virtualHostDomain +
                                                    L"\" is not a host name for virtual-hosted buckets of a custom endpoint");
    ToUtf8(config.virtualHostDomain, &m_virtualHostDomain);
    return Status::Ok();
}

std::wstring Addressing::Where() const {
    return m_aws ? std::wstring(L"AWS S3") : m_endpoint.Origin();
}

void Addressing::Locate(const std::string& bucket, const std::string& key, const std::string& region, Url* url,
                        std::string* hostHeader, std::string* path) const {
    hostHeader->clear();
    if (m_aws) {
        url->https = true;
        url->port = 443;
        std::string host;
        if (!bucket.empty() && VirtualHostable(bucket)) {
            host = bucket + ".s3." + region + ".amazonaws.com";
            *path = "/" + EncodeKey(key);
        } else {
            host = "s3." + region + ".amazonaws.com";
            *path = PathStyle(bucket, key);
        }
        url->host = Widen(host);
    } else if (!bucket.empty() && VirtualBucket(bucket)) {
        *url = m_endpoint;
        *hostHeader = VirtualHost(bucket);
        *path = "/" + EncodeKey(key);
    } else {
        *url = m_endpoint;
        *path = PathStyle(bucket, key);
    }
}

std::wstring Addressing::ObjectUrl(const std::string& b, const std::string& k) const {
    if (m_aws)
        return Widen(VirtualHostable(b) ? "https://" + b + ".s3." + m_region + ".amazonaws.com/" + EncodeKey(k)
                                        : "https://s3." + m_region + ".amazonaws.com/" + UriEncode(b, false) + "/" + EncodeKey(k));
    if (VirtualBucket(b))
        return (m_endpoint.https ? L"https://" : L"http://") + Widen(VirtualHost(b)) + L"/" + Widen(EncodeKey(k));
    return m_endpoint.Origin() + L"/" + Widen(UriEncode(b, false)) + L"/" + Widen(EncodeKey(k));
}

std::string Addressing::RegionFor(const std::string& bucket) {
    std::lock_guard<std::mutex> g(m_regionLock);
    const auto it = m_bucketRegions.find(bucket);
    return it != m_bucketRegions.end() ? it->second : m_region;
}

void Addressing::RememberRegion(const std::string& bucket, const std::string& region) {
    std::lock_guard<std::mutex> g(m_regionLock);
    m_bucketRegions[bucket] = region;
}

bool Addressing::VirtualBucket(const std::string& bucket) const {
    return !m_aws && !m_virtualHostDomain.empty() && VirtualHostable(bucket);
}

std::string Addressing::VirtualHost(const std::string& bucket) const {
    return bucket + "." + m_virtualHostDomain + (m_endpoint.DefaultPort() ? "" : ":" + std::to_string(m_endpoint.port));
}

}  // namespace tarven::s3
