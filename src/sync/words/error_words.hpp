// What a person reads about an error: what happened and what to do, in the
// words of the place they read it. The display texts (display()) are the
// developer's: library names, status lines, response bodies, request ids;
// they go to the log. These words go to the popover, the activity and the
// terminal, and never carry a response body, a poke number or a prefix
// naming a module ("Urbit error:", "Channel error:").
#pragma once

#include <string>

#include "fs/error.hpp"
#include "sync/core/engine_error.hpp"
#include "sync/core/error.hpp"
#include "sync/core/io_error.hpp"
#include "sync/ship/actions.hpp"
#include "urbit/channel.hpp"
#include "urbit/error.hpp"

namespace tandrel::sync {

// Where the words are read: the page names its own fields ("the ship URL in
// Settings"); the terminal names the configuration keys and commands
// ("ship_url", `tandrel login`).
enum class Reader { Page, Terminal };

std::string words(const urbit::UrbitError& error, Reader reader = Reader::Page);
std::string words(const urbit::ChannelError& error);
std::string words(const IoError& error);
std::string words(const fs::WatchError& error);
std::string words(const SyncError& error, Reader reader = Reader::Page);
std::string words(const LocalSyncError& error);
std::string words(const EngineError& error, Reader reader = Reader::Page);

}  // namespace tandrel::sync
