/*
 * Computes digests and keyed digests through CNG and turns the resulting bytes into text.
 * Process-wide providers feed CreateHash, which sets up a hash object for both Hasher and
 * HmacSha256; Sha256 and Md5 are single-use wrappers round a Hasher. Failures are not thrown: they
 * surface as an empty Bytes, which a caller has to tell from a digest.
 */
#include "Crypto.h"

namespace tarven::s3 {

namespace {

// Algorithm providers are expensive to open and safe to share between threads: one each for the
// life of the process.
BCRYPT_ALG_HANDLE Provider(LPCWSTR algorithm, ULONG flags) {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (BCryptOpenAlgorithmProvider(&handle, algorithm, nullptr, flags) < 0) return nullptr;
    return handle;
}

BCRYPT_ALG_HANDLE Sha256Provider() {
    // The static keeps the first outcome, a failed open included: a null handle stays for the life
    // of the process and CreateHash refuses it every time.
    static const BCRYPT_ALG_HANDLE h = Provider(BCRYPT_SHA256_ALGORITHM, 0);
    return h;
}
BCRYPT_ALG_HANDLE Md5Provider() {
    static const BCRYPT_ALG_HANDLE h = Provider(BCRYPT_MD5_ALGORITHM, 0);
    return h;
}
BCRYPT_ALG_HANDLE HmacProvider() {
    // HMAC is chosen when the provider is opened, not per hash, so it needs a handle apart from
    // the plain SHA-256 one.
    static const BCRYPT_ALG_HANDLE h = Provider(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
    return h;
}

ULONG Property(BCRYPT_ALG_HANDLE alg, LPCWSTR name) {
    ULONG value = 0, got = 0;
    if (BCryptGetProperty(alg, name, reinterpret_cast<PUCHAR>(&value), sizeof value, &got, 0) < 0) return 0;
    return value;
}

// Windows 7 wants the caller to provide the hash object's memory, so it is always provided.
bool CreateHash(BCRYPT_ALG_HANDLE alg, const Bytes* secret, std::vector<uint8_t>* object,
                BCRYPT_HASH_HANDLE* hash, ULONG* length) {
    if (!alg) return false;
    const ULONG objectLength = Property(alg, BCRYPT_OBJECT_LENGTH);
    *length = Property(alg, BCRYPT_HASH_LENGTH);
    if (!objectLength || !*length) return false;
    // The hash works inside this buffer, so the caller must keep it alive and unresized until the
    // hash handle is destroyed.
    object->assign(objectLength, 0);
    PUCHAR key = secret && !secret->empty() ? const_cast<PUCHAR>(secret->data()) : nullptr;
    const ULONG keyLength = secret ? static_cast<ULONG>(secret->size()) : 0;
    return BCryptCreateHash(alg, hash, object->data(), objectLength, key, keyLength, 0) >= 0;
}

}  // namespace

Hasher::Hasher(Kind kind) {
    m_ok = CreateHash(kind == Kind::Sha256 ? Sha256Provider() : Md5Provider(), nullptr, &m_object, &m_hash,
                      &m_length);
}

Hasher::~Hasher() {
    // The handle goes first: m_object, which holds its state, is freed only after this body has
    // run.
    if (m_hash) BCryptDestroyHash(m_hash);
}

bool Hasher::Update(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (m_ok && size > 0) {
        // CNG takes a 32-bit length, so input goes in by pieces of at most 1 GiB: 2.5 GiB becomes
        // 1, 1 and 0.5.
        const ULONG chunk = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
        m_ok = BCryptHashData(m_hash, const_cast<PUCHAR>(p), chunk, 0) >= 0;
        p += chunk;
        size -= chunk;
    }
    return m_ok;
}

Bytes Hasher::Finish() {
    if (!m_ok) return {};
    Bytes out(m_length);
    // The hash was created without the reusable flag, so one Hasher yields one digest.
    m_ok = BCryptFinishHash(m_hash, out.data(), m_length, 0) >= 0;
    return m_ok ? out : Bytes{};
}

Bytes Sha256(std::string_view data) {
    Hasher h(Hasher::Kind::Sha256);
    // Update's result can be ignored: a failure stays in m_ok and makes Finish return empty.
    h.Update(data.data(), data.size());
    return h.Finish();
}

Bytes Md5(std::string_view data) {
    Hasher h(Hasher::Kind::Md5);
    h.Update(data.data(), data.size());
    return h.Finish();
}

Bytes HmacSha256(const Bytes& key, std::string_view data) {
    std::vector<uint8_t> object;
    BCRYPT_HASH_HANDLE hash = nullptr;
    ULONG length = 0;
    if (!CreateHash(HmacProvider(), &key, &object, &hash, &length)) {
        if (hash) BCryptDestroyHash(hash);
        return {};
    }
    Bytes out(length);
    const bool ok = BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                                   static_cast<ULONG>(data.size()), 0) >= 0 &&
                    BCryptFinishHash(hash, out.data(), length, 0) >= 0;
    BCryptDestroyHash(hash);
    return ok ? out : Bytes{};
}

std::string Hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::string Base64(const Bytes& bytes) {
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Three bytes make four characters of six bits each: 4D 61 6E becomes "TWFu". Writing the test
    // as i + 2 < size avoids the unsigned wrap that size - 2 would give on short input.
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], table[v & 63]};
    }
    // One byte left over gives two characters and two pads (4D becomes "TQ=="), two give three and
    // one (4D 61 becomes "TWE="). Empty input matches neither branch and gives an empty string.
    if (i + 1 == bytes.size()) {
        const uint32_t v = bytes[i] << 16;
        out += {table[v >> 18], table[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        const uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], '='};
    }
    return out;
}

}  // namespace tarven::s3
