/*
 * Boils a SyncStatus down to one state and its wording. flow goes through a chain of tests and
 * returns at the first that holds, from a refused login through outage, missing connection,
 * waiting changes and uploads down to in sync, so the order of the tests is the order of
 * precedence. needs lists separately what the user has to settle, and sync_view puts that list in
 * front of the flow's answer. The time is passed in, so equal inputs give equal text.
 */
#include "app/sync_view.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstddef>
#include <optional>

#include "text/span.hpp"

namespace tandrel::app {
namespace {

using text::span;

std::string plural(std::size_t n, const char* one, const char* many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

std::string changes(std::size_t n) { return plural(n, "change", "changes"); }

// The same, in whole minutes at least: a tooltip that changes every few
// seconds would say nothing new.
std::string coarse_span(std::uint64_t then, std::uint64_t now) {
  // With then at 100 the text stays the same up to 159, and span takes over from 160. Adding on
  // the right also covers a then later than now, which an unsigned subtraction would turn into a
  // huge span.
  return now < then + 60 ? "under a minute" : span(then, now);
}

// " for 3 min", or nothing when the start is not known.
std::string for_span(std::uint64_t since, std::uint64_t now) {
  return since == 0 ? std::string() : " for " + span(since, now);
}

std::string next_try(std::uint64_t retry_at, std::uint64_t now) {
  // With now at 100, a retry_at of 130 gives "in 30 s"; 0 or a time already past gives "now", and
  // the test keeps the unsigned subtraction from wrapping.
  return retry_at > now ? fmt::format("in {} s", retry_at - now) : "now";
}

// Adds up the notes of all notebooks: 60 in one and 2 in another read "62 deletions held in 2
// notebooks", while a single notebook is named by its flag. The list must not be empty; needs
// checks that.
std::string held_text(const std::vector<sync::HeldCount>& held) {
  std::size_t notes = 0;
  for (const auto& h : held) notes += h.notes;
  const std::string deletions = plural(notes, "deletion", "deletions");
  if (held.size() == 1) return fmt::format("{} held in {}", deletions, held.front().flag);
  return fmt::format("{} held in {} notebooks", deletions, held.size());
}

// What the user has to do, in the order it is said.
std::vector<std::string> needs(const SyncStatus& s) {
  std::vector<std::string> out;
  if (s.link == sync::LinkState::LoginRefused) out.emplace_back("the ship refused the access code");
  // Connected with the link still offline means no sync is running; while s.syncing is set one may
  // just be starting, so nothing is asked of the user yet.
  if (s.connected && s.link == sync::LinkState::Offline && !s.syncing) {
    out.emplace_back("no notebooks chosen");
  }
  if (s.conflicts > 0) out.push_back(plural(s.conflicts, "conflict", "conflicts"));
  if (!s.held.empty()) out.push_back(held_text(s.held));
  return out;
}

// The state of the flow of changes itself, needs aside.
SyncView flow(const SyncStatus& s, std::uint64_t now) {
  const std::string where =
      fmt::format("{} at {}", s.ship.value_or("the ship"), s.url.value_or("?"));
  // The summary stays empty because needs already words the refusal; sync_view would otherwise say
  // it twice.
  if (s.link == sync::LinkState::LoginRefused) {
    return {.state = SyncState::Offline,
            .header = "Disconnected",
            .summary = "",
            .detail = "The ship refused the access code",
            .lines = {"Stopped: the ship refused the access code (get the current one with +code "
                      "in the ship's Dojo, then tandrel setup)"}};
  }
  if (s.link == sync::LinkState::Reconnecting) {
    // Details of the outage may be missing: a since of 0 drops the "for" part, and an empty reason
    // becomes the general one below.
    const sync::Outage outage = s.outage.value_or(sync::Outage{});
    const std::string why = outage.reason.empty() ? "the connection was lost" : outage.reason;
    const std::string when =
        s.outage ? "retrying " + next_try(outage.retry_at, now) : std::string("retrying");
    return {.state = SyncState::Offline,
            .header = "Offline",
            .summary = (outage.since == 0 ? std::string("offline")
                                          : "offline for " + coarse_span(outage.since, now)) +
                       " \u2014 retrying: " + why,
            .detail = fmt::format("Not connected{} \u00b7 {}: {}", for_span(outage.since, now),
                                  when, why),
            .lines = {
                fmt::format("Not connected to {}{}; {}", where, for_span(outage.since, now), when),
                "Why: " + why}};
  }
  // A connect in progress hides the error of the attempt before it, since syncing is tested first.
  if (!s.connected) {
    if (s.syncing) {
      return {.state = SyncState::Syncing,
              .header = "Connecting\u2026",
              .summary = "connecting",
              .detail = "",
              .lines = {"Connecting to the ship"}};
    }
    if (s.connect_error) {
      return {.state = SyncState::Offline,
              .header = "Disconnected",
              .summary = "not connected: " + *s.connect_error,
              .detail = "",
              .lines = {"Not connected to the ship", "Why: " + *s.connect_error}};
    }
    return {.state = SyncState::Offline,
            .header = "Disconnected",
            .summary = "not connected",
            .detail = "",
            .lines = {"Not connected to the ship"}};
  }
  if (s.link == sync::LinkState::Offline) {
    return {.state = SyncState::Paused,
            .header = "Connected",
            .summary = "",
            .detail = "Choose the notebooks to sync in the settings",
            .lines = {"Connected to " + where + "; syncing has not started"}};
  }
  // Waiting changes outrank an upload on its way and a running catch-up, so their reason stays
  // visible while other work goes on.
  if (s.waiting && s.waiting->changes > 0) {
    const sync::Waiting& w = *s.waiting;
    const std::string what = changes(w.changes);
    return {
        .state = SyncState::Retrying,
        .header = "Retrying\u2026",
        .summary = fmt::format("retrying \u2014 {} waiting{}: {}", what,
                               w.since == 0 ? "" : " for " + coarse_span(w.since, now), w.reason),
        .detail = fmt::format("{} waiting{} \u00b7 retrying {}: {}", what, for_span(w.since, now),
                              next_try(w.retry_at, now), w.reason),
        .lines = {fmt::format("Retrying: {} not yet on {}{}; next try {}", what, where,
                              for_span(w.since, now), next_try(w.retry_at, now)),
                  "Why: " + w.reason}};
  }
  // A push of zero changes counts as no push; otherwise the header would read "Syncing 0
  // changes…".
  const std::optional<sync::Sending> sending =
      s.sending && s.sending->changes > 0 ? s.sending : std::nullopt;
  const auto unanswered = static_cast<std::uint64_t>(kUnanswered.count());
  // A push sent at 100 is still syncing at 109 and turns to retrying at 110. A since of 0 is an
  // unknown start and never counts as late.
  if (sending && sending->since != 0 && now >= sending->since + unanswered) {
    const std::string what = changes(sending->changes);
    return {
        .state = SyncState::Retrying,
        .header = "Waiting for the ship\u2026",
        .summary = fmt::format("retrying \u2014 the ship has not answered for {} ({} on the way)",
                               coarse_span(sending->since, now), what),
        .detail = fmt::format("{} sent, no answer{}", what, for_span(sending->since, now)),
        .lines = {fmt::format("Retrying: {} has not answered{} ({} on the way)", where,
                              for_span(sending->since, now), what),
                  "Why: the ship is slow or not answering; an upload it never answers is sent "
                  "again"}};
  }
  if (sending) {
    const std::string what = changes(sending->changes);
    return {.state = SyncState::Syncing,
            .header = fmt::format("Syncing {}\u2026", what),
            .summary = "syncing " + what,
            .detail = what + " on the way",
            .lines = {fmt::format("Syncing with {}: {} on the way", where, what)}};
  }
  if (s.syncing) {
    return {.state = SyncState::Syncing,
            .header = "Syncing\u2026",
            .summary = "syncing",
            .detail = "",
            .lines = {"Syncing with " + where}};
  }
  if (s.paused) {
    return {.state = SyncState::Paused,
            .header = "Paused",
            .summary = "paused",
            .detail = "",
            .lines = {"Paused: nothing goes to or comes from " + where}};
  }
  return {.state = SyncState::InSync,
          .header = "Connected",
          .summary = "in sync",
          .detail = "",
          .lines = {"In sync with " + where}};
}

}  // namespace

const char* state_name(SyncState state) {
  switch (state) {
    case SyncState::InSync:
      return "in_sync";
    case SyncState::Syncing:
      return "syncing";
    case SyncState::Paused:
      return "paused";
    case SyncState::Retrying:
      return "retrying";
    case SyncState::NeedsYou:
      return "needs_you";
    case SyncState::Offline:
      break;
  }
  return "offline";
}

SyncView sync_view(const SyncStatus& status, std::uint64_t now) {
  SyncView view = flow(status, now);
  const auto wanted = needs(status);
  if (wanted.empty()) return view;
  const std::string list = fmt::format("{}", fmt::join(wanted, ", "));
  // The flow's own words follow, unless all is well with it.
  const bool flowing = view.state == SyncState::InSync || view.summary.empty();
  // One conflict in an otherwise idle sync gives "needs you — 1 conflict"; during an outage ";
  // offline for …" follows. The old summary is read on the right before it is replaced.
  view.summary = "needs you \u2014 " + list + (flowing ? "" : "; " + view.summary);
  // Goes in front, so the flow's own lines still follow and tell why; detail is left as flow set
  // it.
  view.lines.insert(view.lines.begin(), "Needs you: " + list);
  view.header = "Needs you";
  view.state = SyncState::NeedsYou;
  return view;
}

}  // namespace tandrel::app
