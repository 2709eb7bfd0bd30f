// ContentDigest is what a memo record keeps of a memo's content: its
// SHA-256, enough to tell whether an edit changed the content, in 32 bytes
// whatever the content's length.
//
// A pure function; safe from any thread.

#ifndef TARNWICK_STATE_DIGEST_H_
#define TARNWICK_STATE_DIGEST_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::state {

// The length of a digest, in bytes.
inline constexpr size_t kDigestSize = 32;

// The SHA-256 of `content`, as kDigestSize raw bytes.
std::string ContentDigest(std::string_view content);

}  // namespace tarnwick::state

#endif  // TARNWICK_STATE_DIGEST_H_
