// Redactor takes secrets (the bot token, a proxy's password) out of texts in
// every spelling in which a URL, or a server that echoes one, may carry
// them: each byte of a secret either as it is or percent-encoded as "%XX",
// with hex digits in either case, in any mix.
//
// A Redactor is a plain value: Add is not thread-safe; Redact is const and
// safe from any thread while nobody adds.

#ifndef TARNWICK_TEXT_REDACT_H_
#define TARNWICK_TEXT_REDACT_H_

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::text {

class Redactor {
 public:
  // Adds `secret`, whose spellings `marker` replaces. An empty secret, or
  // one already added, changes nothing.
  void Add(std::string_view secret, std::string_view marker);

  // True when no secret was added.
  bool empty() const { return secrets_.empty(); }

  // `text` with every spelling of every secret taken out: matches that
  // overlap are replaced together, by the marker of the first. A marker that
  // could itself help spell a secret (the secret holds the marker's first or
  // last character, or is part of the marker) is not used: the match is
  // removed instead, as often as removals join new matches. The result holds
  // no spelling of any secret. Takes time linear in the text's size times
  // the secrets' lengths, and as many passes as removals join new matches.
  std::string Redact(std::string_view text) const;

 private:
  struct Secret {
    std::string value;
    std::string marker;  // empty when the marker asked for is not safe
  };

  // The markers of all secrets, checked against all secrets again.
  void SettleMarkers();

  std::vector<Secret> secrets_;
  std::vector<std::string> asked_markers_;
};

}  // namespace tarnwick::text

#endif  // TARNWICK_TEXT_REDACT_H_
