// The operator's password: salted PBKDF2-HMAC-SHA256 with many iterations,
// kept in the portal's database; there is no built-in password.
#pragma once

#include "store.h"

#include <string>

// A record for `password` with a fresh random salt; nothing on failure.
std::optional<PasswordRecord> HashPassword(const std::string& password);

// True when `password` matches `record` (constant-time comparison).
bool CheckPassword(const std::string& password, const PasswordRecord& record);

// `count` random bytes from the system's cryptographic source, as lower-case
// hexadecimal; empty on failure.
std::string RandomHex(size_t count);
