/*
 * Checks whether the desktop program can run in this session, then swaps the current process for
 * it. The two checks read only the environment, the effective user and the arguments; they change
 * nothing, so a caller can run them before the swap. The swap looks in the directory of the
 * running program's resolved file, not in PATH or the working directory, and control comes back
 * only with an error text.
 */
#include "main/desktop_launch.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#ifdef __APPLE__
#include <mach-o/dyld.h>

#include <vector>
#endif

namespace tandrel::launch {
namespace {

namespace stdfs = std::filesystem;

// The running program's own file, links resolved.
stdfs::path own_program(std::error_code& ec) {
#ifdef __APPLE__
  std::uint32_t size = 0;
  // With no buffer this call fails but stores the needed length in `size`, which then sizes the
  // buffer.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buffer(size + 1, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return {};
  }
  return stdfs::canonical(buffer.data(), ec);
#else
  return stdfs::read_symlink("/proc/self/exe", ec);
#endif
}

}  // namespace

bool display_available() {
#ifdef __APPLE__
  return true;
#else
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    // Either variable is enough; one set to an empty string counts as unset.
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
#endif
}

bool refused_as_root(int argc, char** argv) {
  if (::geteuid() != 0) return false;
  const char* disabled = std::getenv("QTWEBENGINE_DISABLE_SANDBOX");
  if (disabled != nullptr && *disabled != '\0') return false;
  const char* flags = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
  if (flags != nullptr && std::strstr(flags, "--no-sandbox") != nullptr) return false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-sandbox") == 0) return false;
  }
  return true;
}

std::string exec_beside(const std::string& name, char** argv) {
  std::error_code ec;
  const stdfs::path self = own_program(ec);
  if (ec) return "cannot find this program's own file: " + ec.message();
  const stdfs::path program = self.parent_path() / name;
  ::execv(program.c_str(), argv);
  return program.string() + ": " + std::strerror(errno);
}

}  // namespace tandrel::launch
