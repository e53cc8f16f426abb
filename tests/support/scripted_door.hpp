// The ship as the push and the catch-up see it (sync::ShipDoor), scripted
// by the test: the reads answer from the lists below, counted, and fail on
// request; each poke is kept and answered "ok" or with the next refusal in
// line, and a note made by one lands in the list as the agent makes it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "sync/ship/ship_door.hpp"

namespace tandrel::testing {

class ScriptedDoor final : public sync::ShipDoor {
 public:
  std::vector<urbit::Folder> folder_list;
  std::vector<urbit::Note> note_list;
  std::vector<json::Json> pokes;
  std::vector<std::string> refusals;     // answered in turn before "ok"
  bool no_pokes = false;                 // a poke is a fault: catching up never sends anything
  bool notes_fail = false;               // the read of the notes fails
  bool reads_fail = false;               // both reads fail, as with a session the ship ended
  bool reads_fail_after_create = false;  // the read-back of a made note fails
  int reads = 0;

  std::expected<void, urbit::ChannelError> poke(const json::Json& action) override {
    if (no_pokes) ADD_FAILURE() << "catching up never sends anything";
    pokes.push_back(action);
    if (!refusals.empty()) {
      auto text = refusals.front();
      refusals.erase(refusals.begin());
      return std::unexpected(urbit::ChannelError::poke_refused(text));
    }
    if (action.contains("create-note")) {
      // Made as the agent makes it, so that a read finds its id.
      const auto& made = action["create-note"];
      note_list.push_back({.id = 1000 + pokes.size(),
                           .notebookId = made["notebookId"],
                           .folderId = made["folderId"],
                           .title = made["title"],
                           .bodyMd = made["bodyMd"],
                           .revision = 1});
      if (reads_fail_after_create) reads_fail = true;
    }
    return {};
  }
  std::expected<std::vector<urbit::Note>, urbit::UrbitError> notes(std::string_view) override {
    ++reads;
    if (reads_fail) return std::unexpected(urbit::UrbitError::scry_failed("/v0/notes", 401));
    if (notes_fail) return std::unexpected(urbit::UrbitError::scry_failed("/v0/notes", 500));
    return note_list;
  }
  std::expected<std::vector<urbit::Folder>, urbit::UrbitError> folders(std::string_view) override {
    ++reads;
    if (reads_fail) return std::unexpected(urbit::UrbitError::scry_failed("/v0/folders", 401));
    return folder_list;
  }

  urbit::Note& find(std::uint64_t id) {
    for (auto& n : note_list) {
      if (n.id == id) return n;
    }
    throw std::out_of_range("no such ship note");
  }
  void remove(std::uint64_t id) {
    std::erase_if(note_list, [id](const urbit::Note& n) { return n.id == id; });
  }
};

}  // namespace tandrel::testing
