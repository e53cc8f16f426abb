/*
 * Reduces a file status to a PathKind, using the overload that reports errors through a code
 * instead of throwing.
 */
#include "fs/path_probe.hpp"

namespace tandrel::fs {

PathKind probe_disk(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  switch (status.type()) {
    case std::filesystem::file_type::not_found:
    case std::filesystem::file_type::none:
      return PathKind::Missing;
    case std::filesystem::file_type::regular:
      return PathKind::File;
    case std::filesystem::file_type::directory:
      return PathKind::Directory;
    default:
      // Sockets, devices and the like are Other; an unclear type that came with an error is
      // Missing.
      return ec ? PathKind::Missing : PathKind::Other;
  }
}

}  // namespace tandrel::fs
