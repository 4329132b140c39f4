// Where a request for a bucket and a key goes: the host (AWS's regional hosts, or the custom
// endpoint), path style or virtual-hosted, the key's encoding, and the region each bucket is in.
//
// Path style ("/bucket/key") on a custom endpoint and for bucket names with dots; virtual-hosted
// ("bucket.s3.region.amazonaws.com/key") on AWS otherwise, and on a custom endpoint given the
// domain it serves buckets under. Keys are percent-encoded byte by byte, so no key can change the
// host, the bucket or the query of a request.
#pragma once

#include "Http.h"
#include "SigV4.h"
#include "Status.h"

#include <map>
#include <mutex>
#include <string>

namespace tarven::s3 {

struct ClientConfig;

// A region name as S3 spells them: lower-case letters, digits and '-', at most 32.
bool ValidRegion(const std::string& region);
// Keys are encoded byte by byte with '/' kept; a "." or ".." segment is written as %2E escapes.
std::string EncodeKey(const std::string& key);
// The path as the server rebuilds it to check the signature (the %2E of dot segments undone).
std::string CanonicalPath(const std::string& path);
// "?a=1&b" from decoded names and values, encoded and sorted; empty for no query.
std::string QueryText(const Pairs& query);
// The x-amz-copy-source of an object: "/bucket/key", encoded.
std::string CopySource(const std::string& bucket, const std::string& key);

class Addressing {
public:
    // Checks the region, the endpoint and the virtual-host domain of config, in that order.
    Status Init(const ClientConfig& config);

    bool Aws() const { return m_aws; }
    const Url& Endpoint() const { return m_endpoint; }
    // "AWS S3" or the custom endpoint's origin.
    std::wstring Where() const;

    // The address of a request for bucket (empty: the service) and key (empty: the bucket) signed
    // for region: the connection's url, the Host header when it is not the url's own, and the
    // encoded path.
    void Locate(const std::string& bucket, const std::string& key, const std::string& region, Url* url,
                std::string* hostHeader, std::string* path) const;
    // The object's address as a browser would use it, in the configured region.
    std::wstring ObjectUrl(const std::string& bucket, const std::string& key) const;

    // The region a bucket was last seen in; the configured one for one not seen yet.
    std::string RegionFor(const std::string& bucket);
    void RememberRegion(const std::string& bucket, const std::string& region);

private:
    // A custom endpoint with a virtual-host domain, and a bucket name that is a DNS label.
    bool VirtualBucket(const std::string& bucket) const;
    std::string VirtualHost(const std::string& bucket) const;  // "bucket.domain[:port]"

    bool m_aws = true;
    Url m_endpoint;
    std::string m_region;          // the configured one, UTF-8
    std::string m_virtualHostDomain;
    std::mutex m_regionLock;
    std::map<std::string, std::string> m_bucketRegions;
};

}  // namespace tarven::s3
