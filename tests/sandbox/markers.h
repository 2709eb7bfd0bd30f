// Markers is the sandbox's shorthand for a formatted Telegram text: *bold*,
// _italic_, `code` and [text](url) are turned into the text without the
// markers and its formatting entities, with offsets and lengths in UTF-16
// code units as Telegram counts them. A marker without its closing half, or
// a pair with nothing between, stays as written; markers do not nest inside
// code or a link's text.
//
// Pure functions; safe from any thread.

#ifndef TARNWICK_TESTS_SANDBOX_MARKERS_H_
#define TARNWICK_TESTS_SANDBOX_MARKERS_H_

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tarnwick::sandbox {

// A text and its entities, as a Bot API message carries them.
struct Formatted {
  std::string text;
  nlohmann::json entities = nlohmann::json::array();
};

// `line` with its markers turned into entities.
Formatted ParseMarkers(std::string_view line);

}  // namespace tarnwick::sandbox

#endif  // TARNWICK_TESTS_SANDBOX_MARKERS_H_
