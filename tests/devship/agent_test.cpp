// The notes agent: every action changes the state and reaches a subscriber as
// its event; refused actions change nothing and are nacked.
#include "wire.hpp"

namespace devship::testing {
namespace {

// Drives the notes agent through HTTP pokes and direct ship.act calls, then compares the facts a
// subscriber receives with the state the ship reports. SetUp logs the owner in, records folder and
// note ids by name, and subscribes channel "watch" to ~zod/work, so a stream opened later begins
// with the watch ack and the snapshot. Tests build actions with work(), wait on an EventStream
// until the expected facts have come, and pick them out with updates(). Waiting matters because
// facts and refusals arrive on the stream and not in the PUT's answer.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(owner.login()->status, 200);
    // The maps keep the names from before the test, so note["Welcome"] still gives the right id
    // after a rename. A name that is not there yields 0 through operator[].
    for (const auto& f : ship.folders_json("~zod/work")) folder[f["name"]] = f["id"];
    for (const auto& n : ship.notes_json("~zod/work")) note[n["title"]] = n["id"];
    ASSERT_EQ(owner.put("/~/channel/watch", Json::array({subscribe(1, "~zod/work")}))->status, 204);
  }
  // The update facts the subscriber has received so far (snapshot excluded).
  std::vector<Json> updates(EventStream& s) {
    std::vector<Json> out;
    // The response is tested first, so json is read just from diff events; acks and refusals carry
    // none.
    for (const auto& e : s.events())
      if (e.data["response"] == "diff" && e.data["json"]["response"] == "update")
        out.push_back(e.data["json"]["update"]);
    return out;
  }
  // Puts the notebook id into the fields and the whole action under the ~zod/work flag. Cases that
  // need a wrong flag or notebook id must build their JSON by hand.
  Json work(const std::string& action, Json fields) {
    fields["notebookId"] = notebook;
    return {{"_flag", "~zod/work"}, {action, std::move(fields)}};
  }
  Json find_note(std::uint64_t id) {
    for (const auto& n : ship.notes_json("~zod/work"))
      if (n["id"] == id) return n;
    // A null value marks a note that is gone; the delete check compares against it.
    return nullptr;
  }

  // Declared before the client, which is built from it and so has to be destroyed first.
  Ship ship{fast_options()};
  Client owner{ship};
  std::uint64_t notebook = 1;
  std::map<std::string, std::uint64_t> folder, note;
};

TEST_F(AgentTest, EveryActionEmitsItsEventToSubscribers) {
  EventStream s(ship, "watch", owner.cookie);
  ASSERT_TRUE(s.wait_events(2));
  // The order matters: Welcome is edited, renamed and moved before it is deleted, and ~bus joins
  // before leaving. Welcome goes into Empty and is deleted there, so the later recursive delete of
  // Empty has no such note to report first.
  struct Case {
    Json action;
    std::string type;
    Json expect;  // fields the event must carry
  } cases[] = {
      {work("create-note",
            {{"bodyMd", "new body"}, {"folderId", folder["Projects"]}, {"title", "Fresh"}}),
       "note-created",
       {{"notebookId", notebook}}},
      {work("update-note",
            {{"bodyMd", "edited"}, {"expectedRevision", 0}, {"noteId", note["Welcome"]}}),
       "note-updated",
       {{"noteId", note["Welcome"]}, {"revision", 2}}},
      {work("rename-note", {{"noteId", note["Welcome"]}, {"title", "Hello"}}),
       "note-renamed",
       {{"noteId", note["Welcome"]}, {"title", "Hello"}}},
      {work("move-note", {{"noteId", note["Welcome"]}, {"folderId", folder["Empty"]}}),
       "note-moved",
       {{"noteId", note["Welcome"]}, {"folderId", folder["Empty"]}}},
      {work("delete-note", {{"noteId", note["Welcome"]}}),
       "note-deleted",
       {{"noteId", note["Welcome"]}}},
      {work("create-folder", {{"name", "Inbox"}, {"parentFolderId", nullptr}}), "folder-created",
       Json::object()},
      {work("rename-folder", {{"folderId", folder["Empty"]}, {"name", "Full"}}),
       "folder-renamed",
       {{"folderId", folder["Empty"]}, {"name", "Full"}}},
      {work("move-folder", {{"folderId", folder["Empty"]}, {"parentFolderId", folder["Projects"]}}),
       "folder-moved",
       {{"folderId", folder["Empty"]}, {"newParentFolderId", folder["Projects"]}}},
      {work("delete-folder", {{"folderId", folder["Empty"]}, {"recursive", true}}),
       "folder-deleted",
       {{"folderId", folder["Empty"]}}},
      {work("rename-notebook", {{"title", "Work!"}}), "notebook-renamed", {{"title", "Work!"}}},
      {work("join", {{"who", "~bus"}}), "member-joined", {{"who", "~bus"}}},
      {work("leave", {{"who", "~bus"}}), "member-left", {{"who", "~bus"}}},
  };
  // Starts clear of the subscription's id 1 and goes up by one per case, so an ack can be matched
  // to its poke.
  std::uint64_t id = 10;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.type);
    // Counted before the PUT, so the wait below ends on a fact of this action and not on an
    // earlier one.
    std::size_t before = updates(s).size();
    ASSERT_EQ(owner.put("/~/channel/watch", Json::array({poke(id, k.action)}))->status, 204);
    ASSERT_TRUE(s.wait_for([&] { return updates(s).size() > before; }));
    Json e = updates(s).back();
    EXPECT_EQ(e["type"], k.type);
    EXPECT_EQ(e["actor"], "~zod");
    EXPECT_EQ(e["notebookId"], notebook);
    // Checks just the listed fields. A moved folder's action says parentFolderId while its event
    // says newParentFolderId.
    for (const auto& [key, value] : k.expect.items()) EXPECT_EQ(e[key], value) << key;
    // The poke's own ack precedes its fact.
    auto ev = s.events();
    // No second wait is needed: with the fact received, the ack that goes before it is already in
    // the list.
    bool acked = false;
    for (const auto& x : ev)
      if (x.data["response"] == "poke" && x.data["id"] == id) acked = x.data["ok"] == "ok";
    EXPECT_TRUE(acked);
    ++id;
  }
  // The records inside the events read like the scry's.
  auto all = updates(s);
  // Indexes follow the order of the cases, one fact per action: 0 is create-note, 1 is update-note
  // and 5 is create-folder.
  EXPECT_EQ(all[0]["note"]["title"], "Fresh");
  EXPECT_EQ(all[0]["note"]["folderId"], folder["Projects"]);
  EXPECT_EQ(all[0]["noteId"], all[0]["note"]["id"]);
  EXPECT_EQ(all[1]["note"]["bodyMd"], "edited");
  EXPECT_EQ(all[5]["folder"]["name"], "Inbox");
  EXPECT_EQ(all[5]["folder"]["parentFolderId"], folder["/"]) << "no parent: under the root";
  EXPECT_EQ(find_note(note["Welcome"]), nullptr);
}

TEST_F(AgentTest, RevisionsCountUpAndConditionalUpdatesCheckThem) {
  auto id = note["Welcome"];
  EXPECT_EQ(find_note(id)["revision"], 1);
  ASSERT_TRUE(
      ship.act(work("update-note", {{"bodyMd", "a"}, {"expectedRevision", 1}, {"noteId", id}})));
  // The note is at revision 2 here, yet an expected revision of 0 is accepted: zero asks for no
  // check.
  ASSERT_TRUE(
      ship.act(work("update-note", {{"bodyMd", "b"}, {"expectedRevision", 0}, {"noteId", id}})));
  // Two accepted updates take the revision from 1 to 3, so the next one, which expects 2, is
  // stale.
  EXPECT_EQ(find_note(id)["revision"], 3);
  auto stale =
      ship.act(work("update-note", {{"bodyMd", "c"}, {"expectedRevision", 2}, {"noteId", id}}));
  // Must stop the test on success, since error() is read next.
  ASSERT_FALSE(stale);
  EXPECT_NE(stale.error().find("stale revision"), std::string::npos);
  EXPECT_EQ(find_note(id)["bodyMd"], "b");
  EXPECT_EQ(find_note(id)["revision"], 3);
}

TEST_F(AgentTest, RefusedActionsAreNackedAndChangeNothing) {
  // Notes carry their revision, so comparing these copies at the end also catches an edit that
  // left the text alone.
  Json before_notes = ship.notes_json("~zod/work");
  Json before_folders = ship.folders_json("~zod/work");
  // Cases are meant to trip one rule apiece. Moving Projects under Deep would make a cycle,
  // because Deep lies inside Projects by way of Archive/2024.
  struct Case {
    Json action;
    std::string err_part;
  } cases[] = {
      {work("delete-note", {{"noteId", 999999}}), "unknown note 999999"},
      {work("create-note", {{"bodyMd", "x"}, {"folderId", 0}, {"title", "T"}}), "unknown folder 0"},
      {work("create-note", {{"bodyMd", "x"}, {"folderId", folder["/"]}, {"title", ""}}),
       "must not be empty"},
      {work("delete-folder", {{"folderId", folder["/"]}, {"recursive", true}}), "root folder"},
      {work("delete-folder", {{"folderId", folder["Projects"]}, {"recursive", false}}),
       "not empty"},
      {work("rename-folder", {{"folderId", 424242}, {"name", "x"}}), "unknown folder"},
      {work("move-folder", {{"folderId", folder["Projects"]}, {"parentFolderId", folder["Deep"]}}),
       "into itself"},
      {work("rename-note", {{"noteId", note["Welcome"]}}), "missing field `title`"},
      {work("leave", {{"who", "~bus"}}), "not a member"},
      {{{"_flag", "~zod/nope"}, {"delete-note", {{"noteId", 1}, {"notebookId", 1}}}},
       "unknown notebook"},
      {{{"_flag", "~zod/work"}, {"delete-note", {{"noteId", note["Welcome"]}, {"notebookId", 99}}}},
       "does not match"},
      {{{"_flag", "~zod/work"}, {"frobnicate", Json::object()}}, "unknown action"},
      {{{"_flag", "~zod/work"}}, "no action"},
      {{{"_flag", "~zod/work"},
        {"update-note",
         {{"bodyMd", "x"},
          {"expectedRevision", -1},
          {"noteId", note["Welcome"]},
          {"notebookId", 1}}}},
       "non-negative"},
  };
  EventStream s(ship, "watch", owner.cookie);
  std::uint64_t id = 100;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.action.dump());
    // The PUT succeeds even for a refused action; the refusal comes later on the stream under the
    // poke's id.
    ASSERT_EQ(owner.put("/~/channel/watch", Json::array({poke(id, k.action)}))->status, 204);
    ASSERT_TRUE(s.wait_for([&] {
      for (const auto& e : s.events())
        if (e.data["response"] == "poke" && e.data["id"] == id) return true;
      return false;
    }));
    for (const auto& e : s.events()) {
      if (e.data["response"] != "poke" || e.data["id"] != id) continue;
      // Asserted first because the text of err is read on the next line.
      ASSERT_TRUE(e.data.contains("err"));
      EXPECT_NE(e.data["err"].get<std::string>().find(k.err_part), std::string::npos)
          << e.data["err"];
    }
    ++id;
  }
  EXPECT_EQ(ship.notes_json("~zod/work"), before_notes);
  EXPECT_EQ(ship.folders_json("~zod/work"), before_folders);
  // The snapshot also has a json member, so its response has to be looked at too.
  for (const auto& e : s.events())
    EXPECT_FALSE(e.data.contains("json") && e.data["json"]["response"] == "update");
}

TEST_F(AgentTest, RecursiveFolderDeleteReportsEverythingItRemoved) {
  EventStream s(ship, "watch", owner.cookie);
  ASSERT_TRUE(s.wait_events(2));
  ASSERT_TRUE(
      ship.act(work("delete-folder", {{"folderId", folder["Projects"]}, {"recursive", true}})));
  // Projects holds Roadmap, roadmap and Archive/2024 (Old plan, Deep (Bottom)): 4 notes, 3 folders.
  ASSERT_TRUE(s.wait_for([&] { return updates(s).size() >= 7; }));
  // Flattens the facts to "note N" or "folder N" in order of arrival, so that positions can be
  // compared.
  std::vector<std::string> seen;
  for (const auto& u : updates(s)) {
    if (u["type"] == "note-deleted")
      seen.push_back("note " + std::to_string(u["noteId"].get<std::uint64_t>()));
    else
      seen.push_back("folder " + std::to_string(u["folderId"].get<std::uint64_t>()));
  }
  // Gives the position of an item, or seen.size() if it is absent. With 7 entries, a result below
  // 7 therefore proves that the item was reported.
  auto at = [&](const std::string& item) {
    return std::find(seen.begin(), seen.end(), item) - seen.begin();
  };
  ASSERT_EQ(seen.size(), 7u);
  for (auto title : {"Roadmap", "roadmap", "Old plan", "Bottom"})
    EXPECT_LT(at("note " + std::to_string(note[title])), 7) << title;
  // Contents are reported before their container: Bottom before Deep, Deep before Archive/2024,
  // and Projects last. A client applying the facts in turn never meets a folder removed ahead of
  // these contents.
  EXPECT_LT(at("note " + std::to_string(note["Bottom"])),
            at("folder " + std::to_string(folder["Deep"])));
  EXPECT_LT(at("folder " + std::to_string(folder["Deep"])),
            at("folder " + std::to_string(folder["Archive/2024"])));
  EXPECT_EQ(seen.back(), "folder " + std::to_string(folder["Projects"]));
  for (const auto& n : ship.notes_json("~zod/work")) EXPECT_NE(n["title"], "Bottom");
  EXPECT_EQ(ship.folders_json("~zod/work").size(), 2u) << "the root and Empty remain";
}

TEST_F(AgentTest, EventsGoOnlyToSubscribersOfThatNotebook) {
  // A second channel, subscribed to another notebook of the same ship.
  ASSERT_EQ(owner.put("/~/channel/journal", Json::array({subscribe(1, "~zod/journal")}))->status,
            204);
  EventStream work_stream(ship, "watch", owner.cookie);
  EventStream journal_stream(ship, "journal", owner.cookie);
  // The second argument becomes the actor that the event names.
  ASSERT_TRUE(ship.act(work("rename-note", {{"noteId", note["Welcome"]}, {"title", "W"}}), "~nec"));
  ASSERT_TRUE(work_stream.wait_for([&] { return updates(work_stream).size() == 1; }));
  EXPECT_EQ(updates(work_stream)[0]["actor"], "~nec");
  // An event that must not come cannot be waited for, so a misdirected one gets 50 ms to show up.
  // The journal's own snapshot does not count, as updates() leaves it out.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(updates(journal_stream).empty());
}

TEST_F(AgentTest, NewNotebooksCanBeCreatedAndWatched) {
  ASSERT_TRUE(ship.act({{"_flag", "~zod/fresh"}, {"create-notebook", {{"title", "Fresh"}}}}));
  // The flag is what must be unique: another title does not help.
  EXPECT_FALSE(ship.act({{"_flag", "~zod/fresh"}, {"create-notebook", {{"title", "Again"}}}}));
  // Three notebooks were there before, and the refused second attempt added none.
  EXPECT_EQ(ship.notebooks_json().size(), 4u);
  // A new notebook starts with its root folder, so notes have a place to go at once.
  ASSERT_EQ(ship.folders_json("~zod/fresh").size(), 1u);
  EXPECT_EQ(ship.folders_json("~zod/fresh")[0]["name"], "/");
  ASSERT_EQ(owner.put("/~/channel/fresh", Json::array({subscribe(1, "~zod/fresh")}))->status, 204);
  EventStream s(ship, "fresh", owner.cookie);
  ASSERT_TRUE(s.wait_events(2));
  EXPECT_EQ(s.events()[0].data["ok"], "ok");
}

TEST_F(AgentTest, AnotherUserChangesTheShipOverHttp) {
  EventStream s(ship, "watch", owner.cookie);
  ASSERT_TRUE(s.wait_events(2));
  OtherUser other(ship.url(), kCode);
  ASSERT_TRUE(
      other.poke(work("rename-note", {{"noteId", note["Welcome"]}, {"title", "By other"}})));
  ASSERT_TRUE(other.poke(work("create-folder", {{"name", "Theirs"}, {"parentFolderId", nullptr}})));
  auto refused = other.poke(work("delete-note", {{"noteId", 123456}}));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("unknown note 123456"), std::string::npos);
  // Two facts for three pokes, since the refused delete sends none to subscribers.
  ASSERT_TRUE(s.wait_for([&] { return updates(s).size() == 2; }));
  EXPECT_EQ(updates(s)[0]["title"], "By other");
  EXPECT_EQ(updates(s)[1]["type"], "folder-created");
  // Refused pokes are counted as well.
  EXPECT_EQ(ship.pokes_handled(), 3u);
  EXPECT_THROW(OtherUser(ship.url(), "wrong-code"), std::runtime_error);
}

TEST_F(AgentTest, RefusalsCarryATraceWhoseFirstLineNamesTheCause) {
  // Expects revision 7 of a note that is at 1, so the agent itself refuses it. The same action is
  // sent again below under another mark, and a third poke goes to another app.
  Json stale =
      work("update-note", {{"bodyMd", "x"}, {"expectedRevision", 7}, {"noteId", note["Welcome"]}});
  Json other_app = poke(4, work("delete-note", {{"noteId", note["Welcome"]}}));
  other_app["app"] = "chat";
  owner.put("/~/channel/watch",
            Json::array({poke(2, stale), poke(3, stale, "notes-other"), other_app}));
  EventStream s(ship, "watch", owner.cookie);
  // The watch ack, the snapshot and one refusal for each of the three pokes.
  ASSERT_TRUE(s.wait_events(5));
  std::map<std::uint64_t, std::string> causes = {
      {2, "stale revision"}, {3, "unsupported mark %notes-other"}, {4, "no agent %chat"}};
  for (const auto& e : s.events()) {
    if (e.data["response"] != "poke") continue;
    auto err = e.data["err"].get<std::string>();
    auto id = e.data["id"].get<std::uint64_t>();
    // Cuts the text at its first newline, so a cause that appears further down the trace does not
    // pass.
    EXPECT_THAT(err.substr(0, err.find('\n')), ::testing::HasSubstr(causes[id])) << err;
    EXPECT_TRUE(err.ends_with("\n")) << err;
    EXPECT_GE(std::count(err.begin(), err.end(), '\n'), 3) << "a trace, not one line: " << err;
  }
}

TEST_F(AgentTest, HoodAcknowledgesHiAsEveryShipDoes) {
  Json hi = poke(2, "opening airlock", "helm-hi");
  // This poke is for another app than notes, yet it is answered on the same channel.
  hi["app"] = "hood";
  owner.put("/~/channel/watch", Json::array({hi}));
  EventStream s(ship, "watch", owner.cookie);
  // Index 2 follows the watch ack and the snapshot. Comparing the whole object also shows that
  // there is no err member.
  ASSERT_TRUE(s.wait_events(3));
  EXPECT_EQ(s.events()[2].data, Json::parse(R"({"ok":"ok","id":2,"response":"poke"})"));
}

TEST(FactMark, EveryFactCarriesTheMarkWhenAsked) {
  // Uses its own ship instead of the fixture's, because the mark has to be set in the options
  // before the ship is built.
  Options o = fast_options();
  o.fact_mark = "notes-response";
  Ship ship(o);
  Client owner(ship);
  owner.login();
  owner.put("/~/channel/m", Json::array({subscribe(1, "~zod/work")}));
  EventStream s(ship, "m", owner.cookie);
  ASSERT_TRUE(s.wait_events(2));
  EXPECT_EQ(s.events()[1].data["mark"], "notes-response");
  EXPECT_EQ(s.events()[1].data["json"]["response"], "snapshot");
  EXPECT_FALSE(s.events()[0].data.contains("mark")) << "only facts carry it";
}

}  // namespace
}  // namespace devship::testing
