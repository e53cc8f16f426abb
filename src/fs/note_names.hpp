// The one rule set for names below the sync directory: what is ignored and
// what is a note. The watcher (classify) and the engine (the resolver and
// the scans) both ask it, so a name the one passes on the other never drops,
// and the reverse.
#pragma once

#include <string_view>

namespace tandrel::fs {

// A name (of a file or a directory, at any depth) nothing is made from:
// empty, hidden ("." first: editors' swap and lock files, the program's own
// ".tandrel" and ".tandrel-tmp-*"), or an editor's backup or auto-save name
// ("#Plan.md#", "~$Plan.md", "Plan.md~"). Whatever lies below such a
// directory is ignored too.
bool is_ignored_name(std::string_view name);

// A file name editors give their temporaries besides those: ending in ".tmp"
// or ".swp". Asked of files only: no note is so named, while a folder on the
// ship may be, and its notes are synced.
bool is_temporary_file_name(std::string_view name);

// A note file's name, given it is not ignored: ".md" after at least one
// character, exactly so spelled.
bool is_note_name(std::string_view name);

}  // namespace tandrel::fs
