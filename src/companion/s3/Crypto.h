// SHA-256, MD5 and HMAC-SHA256 from the system's CNG (BCrypt), and the encodings S3 needs.
#pragma once

#include <windows.h>
#include <bcrypt.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarven::s3 {

using Bytes = std::vector<uint8_t>;

// One running hash. Movable, not copyable; a failed step leaves it failed (Finish gives empty).
class Hasher {
public:
    enum class Kind { Sha256, Md5 };
    explicit Hasher(Kind kind);
    ~Hasher();
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    bool Update(const void* data, size_t size);
    Bytes Finish();  // empty on failure

private:
    BCRYPT_HASH_HANDLE m_hash = nullptr;
    std::vector<uint8_t> m_object;
    ULONG m_length = 0;
    bool m_ok = false;
};

Bytes Sha256(std::string_view data);
Bytes Md5(std::string_view data);
Bytes HmacSha256(const Bytes& key, std::string_view data);  // empty on failure

std::string Hex(const Bytes& bytes);      // lower case
std::string Base64(const Bytes& bytes);

}  // namespace tarven::s3
