// The names of what the program itself keeps in the sync directory. The
// watcher ignores them; the engine writes them.
#pragma once

#include <string_view>

namespace tandrel::fs {

// The directory holding the records (state.json) at the sync root.
inline constexpr std::string_view kStateDirName = ".tandrel";
// Every temporary file the engine writes starts with this hidden prefix.
inline constexpr std::string_view kOwnTempPrefix = ".tandrel-tmp-";

}  // namespace tandrel::fs
