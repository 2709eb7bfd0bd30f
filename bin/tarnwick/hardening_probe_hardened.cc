/*
 * Formats a time with snprintf; a 64-bit value needs at most 21 of the buffer's 64 bytes.
 */
#include "bin/tarnwick/hardening_probe_hardened.h"

#include <cstdio>

namespace tarnwick {

std::string HardenedStamp(std::time_t t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(t));
  return buf;
}

}  // namespace tarnwick
