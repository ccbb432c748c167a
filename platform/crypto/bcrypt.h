// Password hashing with bcrypt (the system's libxcrypt) and secure random bytes.
//
// Thread safety: every function may be called from any thread at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace crypto {

// bcrypt reads at most this many bytes of a password; longer ones are refused when hashing.
inline constexpr size_t kBcryptMaxPassword = 72;
// The cost the server hashes with, and the lowest bcrypt takes (for tests, where the hash
// only has to be valid, not slow).
inline constexpr int kBcryptDefaultCost = 10;
inline constexpr int kBcryptMinCost = 4;

// Hashes the password's bytes with a fresh 16-byte salt from a secure random source, giving
// the 60-character "$2a$<cost>$<salt+hash>" text. Fails with
// "bcrypt: password length exceeds 72 bytes" for longer passwords, or when no salt can be drawn.
[[nodiscard]] base::Result<std::string> BcryptHash(std::string_view password,
                                                   int cost = kBcryptDefaultCost);

// Checks a password against any version-2 bcrypt hash text ($2a$, $2b$, $2x$, $2y$), using the
// cost and salt the hash carries and comparing in constant time. Gives true on a match, false
// on a mismatch, and an error when `hash` is no valid bcrypt hash. A password that contains a
// NUL byte never matches: bcrypt would stop reading at the NUL and accept the part before it.
[[nodiscard]] base::Result<bool> BcryptVerify(std::string_view password, std::string_view hash);

// Fills a buffer with bytes from a secure random source.
void RandomBytes(void* out, size_t size);
[[nodiscard]] std::string RandomBytes(size_t size);

}  // namespace crypto
