// libFuzzer target for the .env parser: any input must parse or fail
// cleanly within bounded memory, and no error text may carry a line break,
// so an error never shows more than the line it is about.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dotenv/dotenv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view src(reinterpret_cast<const char*>(data), size);
  auto result = tarnwick::dotenv::Parse(src);
  if (!result) {
    const std::string& text = result.error().text();
    if (text.find_first_of("\r\n") != std::string::npos) __builtin_trap();
  }
  return 0;
}
