#include "text/redact.h"

#include <algorithm>
#include <array>
#include <limits>

namespace tarnwick::text {
namespace {

constexpr size_t kNone = std::numeric_limits<size_t>::max();

// A byte's value as a hex digit, or -1.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when a byte could start, end or sit inside some spelling of a byte:
// a hex digit or "%".
bool InEscape(char c) { return c == '%' || HexDigit(c) >= 0; }

struct Match {
  size_t begin;
  size_t end;
  size_t secret;  // index of the secret whose marker takes its place
};

// Appends every spelling of `secret` in `text` as [begin, end), one per end
// position, each the longest that ends there (all shorter ones lie inside
// it). One pass over the text with a window of four rows of the secret's
// length: row q holds, for each prefix length i, the smallest begin from
// which text[begin, q) spells the secret's first i bytes.
void FindSpellings(std::string_view text, std::string_view secret, size_t index,
                   std::vector<Match>& out) {
  const size_t m = secret.size();
  std::array<std::vector<size_t>, 4> rows;
  for (std::vector<size_t>& row : rows) row.assign(m + 1, kNone);
  for (size_t q = 0; q <= text.size(); ++q) {
    std::vector<size_t>& row = rows[q % 4];
    row[0] = q;
    if (row[m] != kNone) out.push_back({row[m], q, index});
    for (size_t i = 0; i < m && q < text.size(); ++i) {
      const size_t begin = row[i];
      if (begin == kNone) continue;
      const auto want = static_cast<unsigned char>(secret[i]);
      if (static_cast<unsigned char>(text[q]) == want) {
        size_t& next = rows[(q + 1) % 4][i + 1];
        next = std::min(next, begin);
      }
      if (text[q] == '%' && q + 2 < text.size()) {
        const int hi = HexDigit(text[q + 1]);
        const int lo = HexDigit(text[q + 2]);
        if (hi >= 0 && lo >= 0 && hi * 16 + lo == want) {
          size_t& next = rows[(q + 3) % 4][i + 1];
          next = std::min(next, begin);
        }
      }
    }
    std::fill(row.begin(), row.end(), kNone);
  }
}

// Whether `marker`, put anywhere, can be part of no spelling of `secret`: a
// spelling that reaches into the marker holds its first or last byte as
// the secret's own byte (neither is "%" or a hex digit, so no escape takes
// them in), or lies wholly inside it, where only the raw form can stand.
bool MarkerIsSafe(std::string_view marker, std::string_view secret) {
  if (marker.empty()) return false;
  if (marker.find('%') != std::string_view::npos) return false;
  if (InEscape(marker.front()) || InEscape(marker.back())) return false;
  if (secret.find(marker.front()) != std::string_view::npos) return false;
  if (secret.find(marker.back()) != std::string_view::npos) return false;
  return marker.find(secret) == std::string_view::npos;
}

}  // namespace

void Redactor::Add(std::string_view secret, std::string_view marker) {
  if (secret.empty()) return;
  for (const Secret& known : secrets_) {
    if (known.value == secret) return;
  }
  secrets_.push_back({std::string(secret), std::string()});
  asked_markers_.emplace_back(marker);
  SettleMarkers();
}

void Redactor::SettleMarkers() {
  for (size_t i = 0; i < secrets_.size(); ++i) {
    const std::string& marker = asked_markers_[i];
    const bool safe = std::all_of(
        secrets_.begin(), secrets_.end(),
        [&](const Secret& s) { return MarkerIsSafe(marker, s.value); });
    secrets_[i].marker = safe ? marker : std::string();
  }
}

std::string Redactor::Redact(std::string_view text) const {
  std::string out(text);
  // A removal (a marker that is not safe) may join the text around it into
  // a new spelling, hence the passes; markers that are safe end in one.
  for (bool changed = !secrets_.empty(); changed;) {
    std::vector<Match> matches;
    for (size_t i = 0; i < secrets_.size(); ++i) {
      FindSpellings(out, secrets_[i].value, i, matches);
    }
    changed = false;
    if (matches.empty()) break;
    std::sort(matches.begin(), matches.end(),
              [](const Match& a, const Match& b) {
                return a.begin != b.begin ? a.begin < b.begin : a.end > b.end;
              });
    std::string next;
    next.reserve(out.size());
    size_t copied = 0;
    for (size_t k = 0; k < matches.size();) {
      const Match& first = matches[k];
      size_t end = first.end;
      for (++k; k < matches.size() && matches[k].begin < end; ++k) {
        end = std::max(end, matches[k].end);
      }
      next.append(out, copied, first.begin - copied);
      const std::string& marker = secrets_[first.secret].marker;
      next += marker;
      if (marker.empty()) changed = true;
      copied = end;
    }
    next.append(out, copied);
    out = std::move(next);
  }
  return out;
}

}  // namespace tarnwick::text
