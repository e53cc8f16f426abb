/*
 * Turns errors from the ship, the disk, the folder watcher and the engine into sentences a person
 * can act on. An outer error passes the error it holds to that error's own overload, so an
 * EngineError of kind Sync goes to the SyncError overload and from there to the UrbitError or
 * IoError one. The Reader travels along as far as UrbitError, where places() turns it into phrases
 * that name a setting. The switches have no default: a kind without a case falls through to the
 * text after the switch. Nothing is kept between calls.
 */
#include "sync/words/error_words.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "text/shown.hpp"
#include "urbit/session_alarm.hpp"

namespace tandrel::sync {
namespace {

// The place each reader sets a thing.
struct Places {
  // A noun phrase, because the sentences put it after "in", "is" and "Check".
  std::string_view url;   // where the ship's address is set
  // A command rather than a noun phrase: it follows "and" in the refused-code sentence.
  std::string_view code;  // how a new access code is given
  std::string_view dir;   // where the sync directory is set
};

Places places(Reader reader) {
  if (reader == Reader::Terminal) {
    return {.url = "ship_url in the configuration",
            .code = "give it to `tandrel login`",
            .dir = "sync_dir in the configuration"};
  }
  // The outage's reason reaches `tandrel status` too: the address is named
  // as the page's field names it, which reads well in both.
  return {.url = "the Ship URL",
          .code = "enter it as the Access Code in Settings",
          .dir = "the Sync Directory in Settings"};
}

// " at URL", or nothing when the address is not known.
std::string at(std::string_view url) {
  // The space in front belongs to the result, so callers write "the ship{}" with no gap of their
  // own. With no address, "The ship{} stopped answering" closes up to "The ship stopped
  // answering".
  return url.empty() ? std::string() : fmt::format(" at {}", url);
}

std::string transport_words(const urbit::UrbitError& e, const Places& p) {
  using urbit::Reach;
  // For a transport failure `path` is read as the ship's address; for a failed scry the same field
  // is read as the scry path, in asked_for().
  const std::string where = at(e.path);
  switch (e.reach) {
    case Reach::Unreachable:
      return fmt::format("Cannot reach the ship{}. Is it running, and is {} right?", where, p.url);
    case Reach::NotTls:
      return fmt::format(
          "The ship{} does not speak HTTPS. If it serves plain HTTP, use http:// in {}", where,
          p.url);
    case Reach::NotHttp:
      return fmt::format(
          "The ship{} did not answer as a web server. If it serves HTTPS, use https:// in {}",
          where, p.url);
    case Reach::CertUntrusted:
      return fmt::format(
          "This computer does not trust the certificate of the ship{}. Give the ship a "
          "certificate from a trusted authority, or add its authority to this computer's "
          "trusted certificates",
          where);
    case Reach::CertName:
      return fmt::format(
          "The certificate of the ship{} is for another name. Use the name it was issued for "
          "in {}",
          where, p.url);
    case Reach::CertExpired:
      return fmt::format(
          "The certificate of the ship{} has expired or is not valid yet. Renew the ship's "
          "certificate, or check this computer's clock",
          where);
    case Reach::Silent:
      return fmt::format("The ship{} stopped answering. Is it busy or stuck?", where);
    case Reach::Oversized:
      // `where` does not fit here, as it would read "from at ...". The subject is built in place,
      // with its own leading space: " the ship" or a space and the address.
      return fmt::format("The answer from{} is larger than a ship would send. Is {} right?",
                         e.path.empty() ? " the ship" : " " + e.path, p.url);
    case Reach::Overdue:
      return fmt::format("The ship{} answers too slowly. Is it busy or stuck?", where);
    // Leaves the switch for the general sentence below, which quotes the error's own text because
    // no advice fits an unsorted failure.
    case Reach::Other:
      break;
  }
  return fmt::format("The connection to the ship{} failed ({})", where, text::shown(e.text, 200));
}

// What a scry path asks for, in words.
std::string asked_for(std::string_view path) {
  constexpr std::string_view kFolders = "/v0/folders/";
  constexpr std::string_view kNotes = "/v0/notes/";
  // The list of notebooks is matched whole, the other two by prefix, with the remainder put into
  // the words as it stands: "/v0/folders/abc" loses its 12-character prefix and gives "the folders
  // of abc". An unknown path gets a phrase that still fits after "The ship did not give".
  if (path == "/v0/notebooks") return "the list of notebooks";
  if (path.starts_with(kFolders)) {
    return fmt::format("the folders of {}", path.substr(kFolders.size()));
  }
  if (path.starts_with(kNotes)) return fmt::format("the notes of {}", path.substr(kNotes.size()));
  return "what was asked";
}

std::string os_words(const IoError& e) {
  // A full disk gets fixed words before the system's own text is asked for, so they do not vary
  // with the platform or locale.
  if (e.code == ENOSPC) {
    return e.detail.empty() ? "The disk is full" : fmt::format("The disk is full: {}", e.detail);
  }
  // Copied into a string at once: strerror may reuse its buffer on a later call, and the first
  // letter is changed below.
  std::string cause = std::strerror(e.code);
  if (!cause.empty()) cause[0] = static_cast<char>(std::toupper(cause[0]));
  return e.detail.empty() ? cause : fmt::format("{}: {}", cause, e.detail);
}

}  // namespace

std::string words(const urbit::UrbitError& e, Reader reader) {
  using Kind = urbit::UrbitError::Kind;
  const Places p = places(reader);
  switch (e.kind) {
    case Kind::Transport:
      return transport_words(e, p);
    case Kind::AuthFailed:
      // The order of these tests decides the words, since the first match returns. A refused code
      // is the case the person can cure with a new code, so it comes before the tests on the
      // status and the session.
      if (e.code_refused()) {
        return fmt::format(
            "The ship refused the access code. Get the current one with +code in the ship's "
            "Dojo and {}",
            p.code);
      }
      // 404 and 405 mean that a web server answered but has no login to post to, which points to
      // the address rather than the code.
      if (e.status == 404 || e.status == 405) {
        return fmt::format("There is no Urbit login at this address. Check {}", p.url);
      }
      if (e.session_ended()) return "The ship refused the login; it will be tried again";
      return fmt::format("The ship did not let Tandrel log in: it answered {}", e.text);
    case Kind::Redirected:
      return fmt::format("The ship redirects to {}; use that address in {}", e.text, p.url);
    case Kind::ScryFailed:
      // Tested before the general answer, so that an ended session is told as something that mends
      // itself and not as a failure to give the notes or folders.
      if (e.session_ended()) return "The ship ended the session; Tandrel logs in again";
      return fmt::format("The ship did not give {}: it answered {}", asked_for(e.path),
                         urbit::status_text(e.status));
    case Kind::Json:
      return "The ship's answer is not in the form Tandrel knows. Is the notes agent on the "
             "ship up to date?";
    case Kind::Channel:
      return fmt::format("The ship's event stream failed ({})", text::shown(e.text, 200));
    case Kind::NotConnected:
      return "Not connected";
    case Kind::NoSuchNotebook:
      // The whole advice differs here, not just the name of a setting, so the reader is tested
      // directly instead of through places().
      return reader == Reader::Terminal
                 ? fmt::format(
                       "The ship has no notebook {}. `tandrel notebooks` lists those it "
                       "has; choose with `tandrel select`",
                       e.text)
                 : fmt::format("The ship has no notebook {}. Choose among those it has", e.text);
  }
  // Every case above returns, so this is reached just for a kind without one. A new kind needs a
  // case, or the log's text reaches the person.
  return e.display();
}

// Takes no Reader because none of these sentences names a setting or a command.
std::string words(const urbit::ChannelError& e) {
  using Kind = urbit::ChannelError::Kind;
  switch (e.kind) {
    case Kind::Transport:
      return "The ship cannot be reached; the change will be sent again";
    case Kind::PutFailed:
      // A change refused because the session is gone reads the same as SessionGone below; other
      // statuses are quoted.
      if (urbit::SessionAlarm::session_gone(e.status)) {
        return "The ship ended the session; Tandrel logs in again";
      }
      return fmt::format("The ship answered {}", urbit::status_text(e.status));
    case Kind::SseSetup:
      return "The ship's event stream could not be opened";
    case Kind::PokeRefused: {
      // The agent's first line says why; the rest is its trace.
      const std::string_view text(e.text);
      // With no line break, find() gives npos and substr() takes the whole text. "bad
      // title\ntrace" is cut to "bad title" before the limit of 120 is applied, so the trace does
      // not use it up.
      const std::string first = text::shown(text.substr(0, text.find('\n')), 120);
      return first.empty() ? "The ship refused the change"
                           : fmt::format("The ship refused the change: {}", first);
    }
    case Kind::NoAnswer:
      return "The ship did not answer a change in time; it will be sent again";
    case Kind::StreamFailed:
      return "The ship's event stream broke off";
    case Kind::SessionGone:
      return "The ship ended the session; Tandrel logs in again";
  }
  return e.display();
}

std::string words(const IoError& e) {
  switch (e.kind) {
    case IoError::Kind::Os:
      return os_words(e);
    case IoError::Kind::TooLarge:
      // `detail` is the subject of this sentence, so it has to name the file.
      return fmt::format("{} is larger than {} MiB, the most a note may hold", e.detail, e.cap_mib);
    case IoError::Kind::InvalidData:
    case IoError::Kind::Other:
      break;
  }
  return e.detail;
}

std::string words(const fs::WatchError& e) {
  using Kind = fs::WatchError::Kind;
  switch (e.kind) {
    case Kind::WatchLimit:
      return fmt::format(
          "Too many folders to watch: changes below {} go unseen until the system's limit "
          "(fs.inotify.max_user_watches) is raised",
          e.path.string());
    case Kind::WatchFailed:
      return fmt::format("Changes in {} cannot be watched ({})", e.path.string(),
                         std::strerror(e.code));
    // These two concern the watcher as a whole, so the words name the sync directory and leave
    // `e.path` unused.
    case Kind::Init:
    case Kind::Read:
      return fmt::format("Changes in the sync directory cannot be watched ({})",
                         std::strerror(e.code));
  }
  return e.display();
}

std::string words(const SyncError& e, Reader reader) {
  // Any kind other than Ship is read from `io`.
  return e.kind == SyncError::Kind::Ship ? words(e.ship, reader) : words(e.io);
}

std::string words(const LocalSyncError& e) {
  switch (e.kind) {
    case LocalSyncError::Kind::Io:
      return words(e.io);
    case LocalSyncError::Kind::Channel:
      return words(e.channel);
    case LocalSyncError::Kind::OutsideSyncRoot:
      return "The file is not inside the sync directory";
  }
  return e.display();
}

std::string words(const EngineError& e, Reader reader) {
  using Kind = EngineError::Kind;
  switch (e.kind) {
    case Kind::Config:
    case Kind::Channel:
      // Written for people where they are made ("Ship URL is required").
      return e.text;
    case Kind::Ship:
      return words(e.ship, reader);
    case Kind::Sync:
      return words(e.sync, reader);
    case Kind::Io:
      return words(e.io);
    // The disk's words go inside the brackets as a whole. A full disk with no detail, read in the
    // terminal, gives "The sync directory cannot be used (The disk is full). Choose a folder you
    // can write in sync_dir in the configuration (a missing one is made)".
    case Kind::SyncDir:
      return fmt::format(
          "The sync directory cannot be used ({}). Choose a folder you can write in {} (a "
          "missing one is made)",
          words(e.io), places(reader).dir);
    case Kind::NotConnected:
      return "Not connected";
    case Kind::Watcher:
      return words(e.watch);
    case Kind::NothingHeld:
      return "No deletions are held in " + e.text;
  }
  return e.display();
}

}  // namespace tandrel::sync
