#include "desktop/glance.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstddef>
#include <optional>
#include <vector>

namespace tandrel::desktop {

namespace {

std::string plural(std::size_t n, const char* one, const char* many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

std::string held_text(const std::vector<sync::HeldCount>& held) {
  std::size_t notes = 0;
  for (const auto& h : held) notes += h.notes;
  const std::string deletions = plural(notes, "deletion", "deletions");
  if (held.size() == 1) return fmt::format("{} held in {}", deletions, held.front().flag);
  return fmt::format("{} held in {} notebooks", deletions, held.size());
}

std::string waiting_text(const sync::Waiting& waiting) {
  return fmt::format("{} waiting ({})", plural(waiting.changes, "change", "changes"),
                     waiting.reason);
}

// What the link is doing, when it is not simply live.
std::optional<std::string> link_trouble(const app::SyncStatus& status) {
  if (status.connected && status.link == sync::LinkState::Reconnecting) {
    return "offline — retrying";
  }
  return std::nullopt;
}

}  // namespace

Glance glance(const app::SyncStatus& status) {
  std::vector<std::string> attention;
  if (status.link == sync::LinkState::LoginRefused) {
    attention.emplace_back("the ship refused the access code");
  }
  if (status.conflicts > 0) attention.push_back(plural(status.conflicts, "conflict", "conflicts"));
  if (!status.held.empty()) attention.push_back(held_text(status.held));
  const bool waiting = status.connected && status.waiting && status.waiting->changes > 0;
  const auto trouble = link_trouble(status);

  if (!attention.empty()) {
    std::string text = fmt::format("Tandrel: needs attention — {}", fmt::join(attention, ", "));
    if (trouble) text += "; " + *trouble;
    return {Look::Attention, std::move(text)};
  }
  if (trouble) return {Look::Offline, "Tandrel: " + *trouble};
  if (status.syncing) {
    return {Look::Syncing, status.connected ? "Tandrel: syncing" : "Tandrel: connecting"};
  }
  if (waiting) return {Look::Offline, "Tandrel: retrying — " + waiting_text(*status.waiting)};
  if (!status.connected) return {Look::Offline, "Tandrel: not connected"};
  if (status.link != sync::LinkState::Live) return {Look::Offline, "Tandrel: no notebooks chosen"};
  return {Look::InSync, "Tandrel: in sync"};
}

}  // namespace tandrel::desktop
