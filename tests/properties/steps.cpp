/*
 * Turns one step of a random run into one line of text. describe picks the wording by the kind of
 * step, and a ship event goes on to event_text, which picks again by the kind of event. Names,
 * titles, texts and paths pass through q on their way into the line. Nothing here keeps state, so
 * equal steps give equal lines.
 */
#include "properties/steps.hpp"

#include <fmt/format.h>

namespace tandrel::properties {
namespace {

namespace ev = urbit::event;

// Quoted with escapes, so NFD against NFC names and odd bytes stay visible.
std::string q(std::string_view s) {
  std::string out = "\"";
  // Taken as unsigned char, bytes from 0x80 up compare as 128 to 255, not as negative numbers
  // where char is signed.
  for (const unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x80) {
      // Works byte by byte: an NFC "é" comes out as \xc3\xa9, an NFD one as e\xcc\x81. A newline
      // becomes \x0a, which keeps the description on one line.
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string event_text(const urbit::Event& e) {
  // There is no catch-all overload, so a new kind of event stops the build until it gets a text
  // here.
  struct V {
    std::string operator()(const ev::NotebookCreated&) { return "NotebookCreated{}"; }
    std::string operator()(const ev::NotebookRenamed& e) {
      // In a format string a doubled brace prints one brace; the third belongs to the placeholder.
      // A title Work gives NotebookRenamed{"Work"}.
      return fmt::format("NotebookRenamed{{{}}}", q(e.title));
    }
    std::string operator()(const ev::MemberJoined&) { return "MemberJoined{}"; }
    std::string operator()(const ev::MemberLeft&) { return "MemberLeft{}"; }
    std::string operator()(const ev::FolderCreated& e) {
      // The parent is optional and must be tested before it is read; both branches yield a string
      // because the conditional needs one type.
      return fmt::format("FolderCreated{{id {}, parent {}, name {}}}", e.folder.id,
                         e.folder.parentFolderId ? fmt::format("{}", *e.folder.parentFolderId)
                                                 : std::string("none"),
                         q(e.folder.name));
    }
    std::string operator()(const ev::FolderRenamed& e) {
      return fmt::format("FolderRenamed{{id {}, name {}}}", e.folderId, q(e.name));
    }
    std::string operator()(const ev::FolderMoved& e) {
      return fmt::format("FolderMoved{{id {}, parent {}}}", e.folderId, e.newParentFolderId);
    }
    std::string operator()(const ev::FolderDeleted& e) {
      return fmt::format("FolderDeleted{{id {}}}", e.folderId);
    }
    std::string operator()(const ev::NoteCreated& e) {
      return fmt::format("NoteCreated{{id {}, folder {}, title {}, rev {}, {}}}", e.note.id,
                         e.note.folderId, q(e.note.title), e.note.revision, q(e.note.bodyMd));
    }
    std::string operator()(const ev::NoteRenamed& e) {
      return fmt::format("NoteRenamed{{id {}, title {}}}", e.noteId, q(e.title));
    }
    std::string operator()(const ev::NoteMoved& e) {
      return fmt::format("NoteMoved{{id {}, folder {}}}", e.noteId, e.folderId);
    }
    std::string operator()(const ev::NoteDeleted& e) {
      return fmt::format("NoteDeleted{{id {}}}", e.noteId);
    }
    std::string operator()(const ev::NoteUpdated& e) {
      return fmt::format("NoteUpdated{{id {}, rev {}, {}}}", e.note.id, e.note.revision,
                         q(e.note.bodyMd));
    }
  };
  return std::visit(V{}, e);
}

}  // namespace

std::string describe(const Step& step) {
  struct V {
    std::string operator()(const ShipEvent& s) {
      return fmt::format("ship {} {}", s.flag, event_text(s.event));
    }
    std::string operator()(const UserWrite& s) {
      return fmt::format("user writes {} <- {}", q(s.path), q(s.text));
    }
    std::string operator()(const UserDelete& s) {
      return fmt::format("user deletes {}", q(s.path));
    }
    std::string operator()(const UserRenameDir& s) {
      return fmt::format("user renames directory {} -> {}", q(s.from), q(s.to));
    }
    std::string operator()(const UserMakeDir& s) {
      return fmt::format("user makes directory {}", q(s.path));
    }
  };
  return std::visit(V{}, step);
}

}  // namespace tandrel::properties
