// The ways editors and tools save a note, made with the system calls they
// make (measured on real editors; see the notes on editor saves). Each puts
// `text` in `file`; temporary and backup names sit beside it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace tandrel::testing {

// Open with truncation, then write: nano, `echo >`, Emacs after its first save.
inline void save_in_place(const std::filesystem::path& file, const std::string& text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

// A first part, then the whole: GIO's and cp's two writes.
inline void save_written_twice(const std::filesystem::path& file, const std::string& text) {
  save_in_place(file, text.substr(0, text.size() / 2));
  save_in_place(file, text);
}

// A temporary file renamed over the note: GIO and rsync (hidden), sed -i,
// perl -pi and Qt (visible).
inline void save_through_temp(const std::filesystem::path& file, const std::string& text,
                              const std::string& temp_name) {
  const auto temp = file.parent_path() / temp_name;
  save_in_place(temp, text);
  ::rename(temp.c_str(), file.c_str());
}

// vim: its probe file, the note renamed away to a backup, a new file, the
// backup removed; Emacs keeps the backup.
inline void save_as_vim(const std::filesystem::path& file, const std::string& text) {
  const auto probe = file.parent_path() / "4913";
  save_in_place(probe, "");
  ::unlink(probe.c_str());
  const std::string backup = file.string() + "~";
  ::rename(file.c_str(), backup.c_str());
  save_in_place(file, text);
  ::unlink(backup.c_str());
}
inline void save_as_emacs(const std::filesystem::path& file, const std::string& text) {
  const std::string backup = file.string() + "~";
  ::rename(file.c_str(), backup.c_str());
  save_in_place(file, text);
}

// Removed and written anew: git checkout, unzip, mv across devices.
inline void save_by_recreating(const std::filesystem::path& file, const std::string& text) {
  ::unlink(file.c_str());
  save_in_place(file, text);
}

struct EditorSave {
  const char* name;
  void (*save)(const std::filesystem::path& file, const std::string& text);
};

// Every pattern above, each once.
inline const std::vector<EditorSave>& editor_saves() {
  static const std::vector<EditorSave> all = {
      {"in place (nano, echo >)", save_in_place},
      {"written twice (GIO, cp)", save_written_twice},
      {"hidden temp renamed over (GIO, rsync)",
       [](const std::filesystem::path& f, const std::string& t) {
         save_through_temp(f, t, ".goutputstream-TBVC03");
       }},
      {"visible temp renamed over (sed -i, perl -pi, Qt)",
       [](const std::filesystem::path& f, const std::string& t) {
         save_through_temp(f, t, "sedR8IGa0");
       }},
      {"renamed away, new file, backup removed (vim)", save_as_vim},
      {"renamed away, new file, backup kept (Emacs)", save_as_emacs},
      {"deleted and re-created (git checkout, unzip, mv across devices)", save_by_recreating},
  };
  return all;
}

}  // namespace tandrel::testing
