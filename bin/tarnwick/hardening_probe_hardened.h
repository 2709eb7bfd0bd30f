// HardenedStamp is the hardened half of hardening_probe: code built with the
// tree's hardening, standing for a static archive linked into the binary.
// Thread-safe.

#ifndef TARNWICK_BIN_TARNWICK_HARDENING_PROBE_HARDENED_H_
#define TARNWICK_BIN_TARNWICK_HARDENING_PROBE_HARDENED_H_

#include <ctime>
#include <string>

namespace tarnwick {

// `t` in decimal, formatted through a stack buffer.
std::string HardenedStamp(std::time_t t);

}  // namespace tarnwick

#endif  // TARNWICK_BIN_TARNWICK_HARDENING_PROBE_HARDENED_H_
