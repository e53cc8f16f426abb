// The reap timer: channels without a stream for `timing.reap` are dropped.
#pragma once

#include "core.hpp"

namespace devship {

// Runs until core.stopping; sleeps until the next channel is due.
void reap_loop(Core& core);

}  // namespace devship
