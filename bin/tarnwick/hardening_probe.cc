// A program that hardening_test must refuse although its dynamic symbols
// look hardened: a function named as logging's Timestamp, with the same
// stack buffer and snprintf, built without the hardening (see
// CMakeLists.txt), linked with hardened code that references
// __stack_chk_fail and __snprintf_chk, as the static archives linked into
// tarnwick do.

#include <cstdio>
#include <ctime>
#include <string>

#include "bin/tarnwick/hardening_probe_hardened.h"

namespace tarnwick::logging {

std::string Timestamp(std::time_t t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lld ", static_cast<long long>(t));
  return buf;
}

}  // namespace tarnwick::logging

int main(int argc, char**) {
  return static_cast<int>(tarnwick::logging::Timestamp(argc).size() +
                          tarnwick::HardenedStamp(argc).size()) == 0;
}
