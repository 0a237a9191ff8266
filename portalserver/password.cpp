/*
 * Hashes and checks the operator's password with OpenSSL's PBKDF2-HMAC-SHA256 and draws random
 * bytes from getrandom. HashPassword draws a salt and derives a hash. CheckPassword derives again
 * with the record's own salt and iteration count, so a record made with another count still
 * checks. RandomHex supplies the server's session and form tokens.
 */
#include "password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

namespace {

constexpr int kIterations = 200000;
constexpr size_t kSaltSize = 16;
constexpr size_t kHashSize = 32;

// Fills `count` bytes from getrandom, looping because a call may return fewer; any error gives an
// empty string rather than partly filled bytes.
std::string RandomBytes(size_t count) {
    std::string bytes(count, '\0');
    size_t got = 0;
    while (got < count) {
        ssize_t n = getrandom(bytes.data() + got, count - got, 0);
        if (n <= 0)
            return "";
        got += static_cast<size_t>(n);
    }
    return bytes;
}

// An empty result marks failure, which HashPassword and CheckPassword both test before using the
// hash.
std::string Derive(const std::string& password, const std::string& salt, int iterations) {
    std::string hash(kHashSize, '\0');
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()),
                          static_cast<int>(salt.size()), iterations, EVP_sha256(),
                          static_cast<int>(hash.size()),
                          reinterpret_cast<unsigned char*>(hash.data())) != 1)
        return "";
    return hash;
}

} // namespace

std::optional<PasswordRecord> HashPassword(const std::string& password) {
    PasswordRecord record;
    record.salt = RandomBytes(kSaltSize);
    record.iterations = kIterations;
    // An empty salt means getrandom failed; no record is made with a predictable salt.
    if (record.salt.empty())
        return std::nullopt;
    record.hash = Derive(password, record.salt, record.iterations);
    if (record.hash.empty())
        return std::nullopt;
    return record;
}

bool CheckPassword(const std::string& password, const PasswordRecord& record) {
    std::string hash = Derive(password, record.salt, record.iterations);
    // The sizes are compared first because CRYPTO_memcmp compares a fixed length, and it takes the
    // same time wherever the first difference lies.
    return !hash.empty() && hash.size() == record.hash.size() &&
           CRYPTO_memcmp(hash.data(), record.hash.data(), hash.size()) == 0;
}

// Each byte becomes two digits, high nibble first; for example 0xa7 gives "a7", so 32 bytes give
// 64 characters. When RandomBytes fails the loop runs zero times and the result is empty.
std::string RandomHex(size_t count) {
    std::string bytes = RandomBytes(count);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : bytes) {
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}
