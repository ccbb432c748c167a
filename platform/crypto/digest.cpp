#include "platform/crypto/digest.h"

#include <sodium.h>

#include <array>

namespace crypto {

std::string Fingerprint(std::string_view text) {
  // Selects the fastest implementation; the hash is the same without it.
  [[maybe_unused]] static const bool ready = sodium_init() >= 0;
  std::array<unsigned char, 8> digest{};
  crypto_generichash(digest.data(), digest.size(),
                     reinterpret_cast<const unsigned char*>(text.data()), text.size(), nullptr, 0);
  std::string hex(digest.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  hex.pop_back();
  return hex;
}

}  // namespace crypto
