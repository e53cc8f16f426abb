// The ship's reads straight from a logged-in client, for catching up in
// tests and benchmarks; catching up never pokes, so a poke is refused.
#pragma once

#include "sync/ship/ship_door.hpp"
#include "urbit/client.hpp"

namespace tandrel::testing {

class ReadDoor final : public sync::ShipDoor {
 public:
  explicit ReadDoor(urbit::UrbitClient& client) : client_(client) {}
  std::expected<void, urbit::ChannelError> poke(const json::Json&) override {
    return std::unexpected(urbit::ChannelError::poke_refused("read-only"));
  }
  std::expected<std::vector<urbit::Note>, urbit::UrbitError> notes(std::string_view flag) override {
    return client_.get_notes(flag);
  }
  std::expected<std::vector<urbit::Folder>, urbit::UrbitError> folders(
      std::string_view flag) override {
    return client_.get_folders(flag);
  }
  std::expected<void, urbit::UrbitError> stream_notes(
      std::string_view flag, const std::function<bool(urbit::Note&&)>& on_note) override {
    return client_.stream_notes(flag, on_note);
  }

 private:
  urbit::UrbitClient& client_;
};

}  // namespace tandrel::testing
