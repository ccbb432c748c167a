// Short fingerprints of texts, for telling whether a stored secret has changed without carrying
// the secret itself.
//
// Thread safety: may be called from any thread at once.
#pragma once

#include <string>
#include <string_view>

namespace crypto {

// A 16-character hex text of the first 8 bytes of the BLAKE2b hash of `text` (libsodium's
// crypto_generichash). The same text always gives the same fingerprint; it reveals nothing of
// the text that the text's own secrecy does not already protect.
[[nodiscard]] std::string Fingerprint(std::string_view text);

}  // namespace crypto
