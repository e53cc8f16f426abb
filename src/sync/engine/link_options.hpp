// How the live link to the ship reconnects and checks; the defaults are the product's.
#pragma once

#include <chrono>

#include "sync/core/backoff.hpp"
#include "urbit/channel.hpp"

namespace tandrel::sync {

struct LinkOptions {
  // Pauses between tries to reconnect, before jitter.
  Backoff reconnect{std::chrono::milliseconds(1000), std::chrono::milliseconds(60'000)};
  urbit::StreamOptions stream;
  // How often the notebooks are caught up and the directory compared with
  // the records even though nothing seemed lost: what a watcher or a stream
  // missed is found within this.
  std::chrono::milliseconds full_check{std::chrono::minutes(10)};
  // A wall clock that moved this much further than the steady clock means
  // the machine slept (or its clock was set): caught up at once.
  std::chrono::seconds slept{30};
};

}  // namespace tandrel::sync
