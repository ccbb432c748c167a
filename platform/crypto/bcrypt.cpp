#include "platform/crypto/bcrypt.h"

#include <crypt.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace crypto {

namespace {

constexpr size_t kSaltBytes = 16;
constexpr size_t kHashLength = 60;

void ensureSodium() {
  // sodium_init is idempotent and thread-safe; it fails only when no entropy source exists.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

bool looksLikeBcrypt(std::string_view hash) {
  if (hash.size() != kHashLength) return false;
  if (hash[0] != '$' || hash[1] != '2' || hash[3] != '$' || hash[6] != '$') return false;
  if (std::string_view("abxy").find(hash[2]) == std::string_view::npos) return false;
  if (hash[4] < '0' || hash[4] > '3' || hash[5] < '0' || hash[5] > '9') return false;
  int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  return cost >= 4 && cost <= 31;
}

}  // namespace

void RandomBytes(void* out, size_t size) {
  ensureSodium();
  randombytes_buf(out, size);
}

std::string RandomBytes(size_t size) {
  std::string out(size, '\0');
  RandomBytes(out.data(), out.size());
  return out;
}

base::Result<std::string> BcryptHash(std::string_view password, int cost) {
  if (password.size() > kBcryptMaxPassword) {
    return base::Fail("bcrypt: password length exceeds 72 bytes");
  }
  if (password.find('\0') != std::string_view::npos) {
    return base::Fail("bcrypt: password contains a NUL byte");
  }
  char salt_bytes[kSaltBytes];
  RandomBytes(salt_bytes, sizeof salt_bytes);
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), salt_bytes, sizeof salt_bytes,
                       setting, sizeof setting) == nullptr) {
    return base::Fail(base::Errorf("bcrypt: cannot make a salt: {}", std::strerror(errno)));
  }
  auto data = std::make_unique<crypt_data>();
  std::string pw(password);
  const char* out = crypt_r(pw.c_str(), setting, data.get());
  sodium_memzero(pw.data(), pw.size());
  if (out == nullptr || out[0] == '*') return base::Fail("bcrypt: hashing failed");
  return std::string(out);
}

base::Result<bool> BcryptVerify(std::string_view password, std::string_view hash) {
  if (!looksLikeBcrypt(hash)) return base::Fail("bcrypt: not a valid bcrypt hash");
  // No hash is made of a password with NUL (BcryptHash refuses it), and crypt_r would read
  // only the part before it.
  if (password.find('\0') != std::string_view::npos) return false;
  // bcrypt reads 72 bytes at most.
  std::string pw(password.substr(0, std::min(password.size(), kBcryptMaxPassword)));
  std::string stored(hash);
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_r(pw.c_str(), stored.c_str(), data.get());
  sodium_memzero(pw.data(), pw.size());
  if (out == nullptr || out[0] == '*' || std::strlen(out) != kHashLength) {
    return base::Fail("bcrypt: not a valid bcrypt hash");
  }
  return sodium_memcmp(out, stored.data(), kHashLength) == 0;
}

}  // namespace crypto
