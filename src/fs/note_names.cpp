/*
 * Judges the spelling alone, case-sensitively and without asking the disk; the size test keeps a
 * bare ".md" from passing as a note.
 */
#include "fs/note_names.hpp"

namespace tandrel::fs {

bool is_ignored_name(std::string_view name) {
  return name.empty() || name.starts_with('.') || name.starts_with('#') || name.starts_with('~') ||
         name.ends_with('~');
}

bool is_temporary_file_name(std::string_view name) {
  return name.ends_with(".tmp") || name.ends_with(".swp");
}

bool is_note_name(std::string_view name) { return name.size() > 3 && name.ends_with(".md"); }

}  // namespace tandrel::fs
