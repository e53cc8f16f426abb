// Stub: the server lands in the next commits; the API is fixed in ship.hpp.
#include "devship/ship.hpp"

#include <stdexcept>

namespace devship {

struct Ship::Impl {};
struct OtherUser::Impl {};

Ship::Ship(Options) { throw std::runtime_error("devship: not built yet"); }
Ship::~Ship() = default;
int Ship::port() const { return 0; }
std::string Ship::url() const { return {}; }
std::string Ship::name() const { return {}; }
std::string Ship::code() const { return {}; }
void Ship::expire_sessions() {}
void Ship::change_code(std::string) {}
void Ship::fail_scries(int) {}
void Ship::fail_puts(int) {}
void Ship::delay_responses(std::chrono::milliseconds) {}
void Ship::override_response(std::string, std::string, int, std::string, std::string) {}
void Ship::clear_overrides() {}
void Ship::drop_streams() {}
void Ship::drop_streams_after(std::size_t) {}
void Ship::stall_streams(bool) {}
void Ship::nack_next_poke(std::string) {}
bool Ship::reap_channel(const std::string&) { return false; }
void Ship::kick_subscriptions(const std::string&) {}
std::expected<void, std::string> Ship::act(const nlohmann::json&) {
  return std::unexpected("not built yet");
}
nlohmann::json Ship::notebooks_json() const { return nullptr; }
nlohmann::json Ship::folders_json(const std::string&) const { return nullptr; }
nlohmann::json Ship::notes_json(const std::string&) const { return nullptr; }
std::vector<std::string> Ship::channels() const { return {}; }
std::size_t Ship::attached_streams() const { return 0; }
std::size_t Ship::pokes_handled() const { return 0; }

OtherUser::OtherUser(std::string, std::string, std::string) {
  throw std::runtime_error("devship: not built yet");
}
OtherUser::~OtherUser() = default;
std::expected<void, std::string> OtherUser::poke(const nlohmann::json&, std::chrono::milliseconds) {
  return std::unexpected("not built yet");
}

}  // namespace devship
