// Waiting a while in a way that a stop ends at once: the back-offs of the
// Bot API poller and of the note-server outage wait so, without polling.
//
// Thread-safe: each call waits on state of its own.

#ifndef TARNWICK_SLEEP_SLEEP_H_
#define TARNWICK_SLEEP_SLEEP_H_

#include <chrono>
#include <stop_token>

namespace tarnwick::sleep {

// Returns once `duration` has passed or `stop` is requested, whichever
// comes first.
void SleepUnlessStopped(std::chrono::milliseconds duration,
                        std::stop_token stop);

}  // namespace tarnwick::sleep

#endif  // TARNWICK_SLEEP_SLEEP_H_
