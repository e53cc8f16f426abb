// Each error value against the words a person reads: what happened and
// what to do, never a module prefix, a status body or a request number.
#include "sync/words/error_words.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace tandrel::sync {
namespace {

using urbit::ChannelError;
using urbit::Reach;
using urbit::UrbitError;

// All the words are computed while the table is being built, before the first comparison, so a row
// holds only finished strings. `name` is there to tell which row failed, since several rows expect
// the same sentence.
struct WordsCase {
  const char* name;
  std::string said;
  std::string expected;
};

// Shaped like the page a proxy sends, with CRLF line ends and markup. It is passed as the body of
// failed PUTs in both tests, so a leak of any part shows up either as an unequal sentence or as
// "<html" or "nginx" in the search.
const std::string kHtml =
    "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
    "<center><h1>502 Bad Gateway</h1></center>\r\n<hr><center>nginx</center>\r\n</body>\r\n"
    "</html>\r\n";

TEST(ErrorWords, EachValueHasItsWords) {
  // The status chooses the sentence for a failed login: 400 means the code was refused, 404 that
  // there is no login at the address, and the 500 row gets the general sentence with the status
  // text in it.
  const auto refused = UrbitError::auth_failed("400 Bad Request", 400);
  // A transport error carries its reach and the address besides the raw text. The words use the
  // first two: the raw "Couldn't connect to server" must not appear, while the address does.
  const auto down =
      UrbitError::transport("Couldn't connect to server", Reach::Unreachable, "http://s:8080");
  // Shared by two rows, bare and wrapped in a LocalSyncError, which must read the same: a wrapper
  // adds no words of its own.
  const auto put_502 = ChannelError::put_failed(502, kHtml);
  // Without a second argument words() speaks to the reader of the settings page. Reader::Terminal
  // changes only the advice, from a field in Settings to a command or a configuration key, and
  // leaves the account of what happened as it is.
  const std::vector<WordsCase> cases = {
      {"refused code, page", words(refused),
       "The ship refused the access code. Get the current one with +code in the ship's Dojo "
       "and enter it as the Access Code in Settings"},
      {"refused code, terminal", words(refused, Reader::Terminal),
       "The ship refused the access code. Get the current one with +code in the ship's Dojo "
       "and give it to `tandrel login`"},
      {"refused code inside the engine's error", words(EngineError::from_ship(refused)),
       words(refused)},
      {"no login here", words(UrbitError::auth_failed("404 Not Found", 404)),
       "There is no Urbit login at this address. Check the Ship URL"},
      {"other login answer", words(UrbitError::auth_failed("500 Internal Server Error", 500)),
       "The ship did not let Tandrel log in: it answered 500 Internal Server Error"},
      {"unreachable", words(down),
       "Cannot reach the ship at http://s:8080. Is it running, and is the Ship URL right?"},
      {"unreachable, terminal", words(down, Reader::Terminal),
       "Cannot reach the ship at http://s:8080. Is it running, and is ship_url in the "
       "configuration right?"},
      {"silent", words(UrbitError::transport("no data for 1500 ms", Reach::Silent, "http://s")),
       "The ship at http://s stopped answering. Is it busy or stuck?"},
      {"scry of notes", words(UrbitError::scry_failed("/v0/notes/~zod/work", 404)),
       "The ship did not give the notes of ~zod/work: it answered 404 Not Found"},
      {"scry of the listing", words(UrbitError::scry_failed("/v0/notebooks", 500)),
       "The ship did not give the list of notebooks: it answered 500 Internal Server Error"},
      {"json shape", words(UrbitError::json("missing field `id`")),
       "The ship's answer is not in the form Tandrel knows. Is the notes agent on the ship up "
       "to date?"},
      {"not connected", words(UrbitError::not_connected()), "Not connected"},
      {"unknown notebook, page", words(UrbitError::no_such_notebook("~zod/gone")),
       "The ship has no notebook ~zod/gone. Choose among those it has"},
      {"unknown notebook, terminal",
       words(UrbitError::no_such_notebook("~zod/gone"), Reader::Terminal),
       "The ship has no notebook ~zod/gone. `tandrel notebooks` lists those it has; choose "
       "with `tandrel select`"},
      {"502 with an HTML page", words(put_502), "The ship answered 502 Bad Gateway"},
      {"502 in a push", words(LocalSyncError::from_channel(put_502)),
       "The ship answered 502 Bad Gateway"},
      {"session ended at a PUT", words(ChannelError::put_failed(401, "")),
       "The ship ended the session; Tandrel logs in again"},
      {"poke unanswered", words(ChannelError::no_answer(13)),
       "The ship did not answer a change in time; it will be sent again"},
      {"nack with a trace", words(ChannelError::poke_refused("revision mismatch\n/app/notes")),
       "The ship refused the change: revision mismatch"},
      {"disk full", words(IoError::os(ENOSPC, "/n/Work/A.md")), "The disk is full: /n/Work/A.md"},
      {"no permission", words(SyncError::from_io(IoError::os(EACCES, "/n/Work"))),
       "Permission denied: /n/Work"},
      {"unwritable sync dir", words(EngineError::sync_dir(IoError::os(EACCES, "/root/Notes"))),
       "The sync directory cannot be used (Permission denied: /root/Notes). Choose a folder you "
       "can write in the Sync Directory in Settings (a missing one is made)"},
      {"config text as made", words(EngineError::config("Ship URL is required")),
       "Ship URL is required"},
  };
  // EXPECT and not ASSERT, so one changed sentence does not hide the rows after it.
  for (const auto& c : cases) EXPECT_EQ(c.said, c.expected) << c.name;
}

// Whatever the value, the words never show the developer's prefixes or the
// ship's body: checked over every kind, with bodies and texts that would
// show through.
TEST(ErrorWords, NoPrefixBodyOrNumberShowsThrough) {
  // Everything is gathered first and searched once below, so a newly added kind is checked against
  // the whole list of forbidden texts.
  std::vector<std::string> said;
  // The arguments are chosen to be found again: the 13 of no_answer is what "poke 13" looks for,
  // and kHtml supplies "<html" and "nginx".
  for (auto kind : {ChannelError::transport("curl: (7) refused"),
                    ChannelError::put_failed(502, kHtml), ChannelError::put_failed(500, kHtml),
                    ChannelError::sse_setup("bad url"), ChannelError::no_answer(13),
                    ChannelError::stream_failed("eof"), ChannelError::session_gone()}) {
    said.push_back(words(kind));
    // The same error again through the wrapper, which could bring in a prefix that the bare error
    // does not have.
    said.push_back(words(LocalSyncError::from_channel(kind)));
  }
  // The transport text here is just "t", too short to search for. What these rows can reveal is a
  // prefix such as "HTTP error" or "Urbit error", added on the way through EngineError.
  for (auto reach :
       {Reach::Other, Reach::Unreachable, Reach::NotTls, Reach::NotHttp, Reach::CertUntrusted,
        Reach::CertName, Reach::CertExpired, Reach::Silent, Reach::Oversized, Reach::Overdue}) {
    said.push_back(words(EngineError::from_ship(UrbitError::transport("t", reach, "http://s"))));
  }
  for (const auto& s : said) {
    // A status such as 502 is not in this list, because the words do name it; only the "PUT
    // failed" wording and the body are barred.
    for (const char* shown : {"HTTP error", "Urbit error", "Channel error", "PUT failed", "<html",
                              "nginx", "poke 13", "IO error", "(os error"}) {
      EXPECT_EQ(s.find(shown), std::string::npos) << s;
    }
  }
}

}  // namespace
}  // namespace tandrel::sync
