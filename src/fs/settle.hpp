// The last step of the watcher's hints: a due entry, checked against the
// disk, becomes the changes to act on. The disk decides, not the
// notifications: a note renamed away whose path holds a file again is a
// change of that note; a path that stayed gone is a deletion.
//
// For a file entry at P:
//   renamed from O, a file at P       -> Renamed{O, P}
//   renamed from O, nothing at P      -> Deleted{O} (Modified{O} if a file is back at O),
//                                        then Deleted{P} (DirCreated{P} for a directory):
//                                        P may be what the records name (the program's
//                                        own rename, or a note the rename overwrote)
//   a file at P                       -> Created{P} if P was created, removed or renamed
//                                        onto within the window, else Modified{P}
//   nothing at P                      -> Deleted{P}
//   a directory at P                  -> DirCreated{P}
// For a directory entry at P:
//   renamed from O, a directory at P  -> DirRenamed{O, P}
//   renamed from O, none at P         -> DirDeleted{O} (DirCreated{O} if one is back at O),
//                                        then DirDeleted{P} (and Created{P} for a file)
//   a directory at P                  -> DirCreated{P}
//   nothing at P                      -> DirDeleted{P}
//   a file at P                       -> DirDeleted{P}, Created{P}
// Rescan stays Rescan. Created and Modified both mean "the file at this path
// holds text to compare with the records"; neither says the path is new to them.
#pragma once

#include <vector>

#include "fs/aggregator.hpp"
#include "fs/fs_change.hpp"
#include "fs/path_probe.hpp"

namespace tandrel::fs {

std::vector<FsChange> settle(const DueEntry& entry, const PathProbe& probe);

}  // namespace tandrel::fs
