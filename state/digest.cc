/*
 * Hashes the whole view with one SHA256 call that writes straight into a string already sized for
 * the raw digest.
 */
#include "state/digest.h"

#include <openssl/sha.h>

namespace tarnwick::state {

std::string ContentDigest(std::string_view content) {
  static_assert(kDigestSize == SHA256_DIGEST_LENGTH);
  std::string digest(kDigestSize, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(),
         reinterpret_cast<unsigned char*>(digest.data()));
  return digest;
}

}  // namespace tarnwick::state
