// The popover page: status, activity, settings, notebook picker, conflicts
// and the texts kept from replaced or deleted notes.
// Everything it knows comes through window.bridge (bridge.js). Texts from the
// program or the ship are always set as textContent, never parsed as markup.
"use strict";

(function () {
  const VIEWS = ["status-view", "settings-view", "conflicts-view", "kept-view"];
  const POLL_INTERVAL_MS = 5000;
  const MAX_ADDED_ENTRIES = 20;

  const $ = (id) => document.getElementById(id);
  const call = (name, args) => window.bridge.invoke(name, args);

  // Read before the first status answer can switch views (which overwrites it).
  const storedView = readStoredView();

  const page = {
    connected: false,
    // get_status's "sync": the program's one state and its words
    // ({state, header, summary, detail}); null until a poll brings one.
    sync: null,
    connecting: false, // a Connect click is in flight
    selecting: false, // a Start Sync click is in flight
    activity: [], // newest first: {time, message}
    viewRestored: false,
    // A poll is not sent again while the previous one is unanswered, so a
    // slow back end gets one question at a time instead of a growing queue.
    inFlight: { status: false, activity: false, conflicts: false, kept: false },
    restoring: false, // a Restore click is in flight
    held: [], // get_status's "held", as last answered
    asking: null, // the flag whose deletion asks "Delete …?" now
    deciding: new Set(), // flags whose decision is in flight
    shownConfig: null, // the settings as last read from the program into the form
    picking: false, // the first choice of notebooks waits for Start Sync
    pickerEdited: false, // boxes of the notebook picker changed since it was listed
    selection: [], // the notebooks the program syncs, as last read or sent
    // The settings view was asked for (the tray menu) before the first status
    // answer: that answer must not move the page to another view.
    keepView: false,
  };

  function readStoredView() {
    try {
      const view = window.localStorage.getItem("lastView");
      return VIEWS.includes(view) ? view : null;
    } catch (e) {
      return null;
    }
  }

  function errorText(error) {
    if (typeof error === "string") return error;
    if (error && typeof error.message === "string") return error.message;
    return String(error);
  }

  function setShown(element, shown) {
    element.classList.toggle("hidden", !shown);
  }

  function currentView() {
    return VIEWS.find((id) => !$(id).classList.contains("hidden"));
  }

  function showView(id) {
    for (const view of VIEWS) setShown($(view), view === id);
    try {
      window.localStorage.setItem("lastView", id);
    } catch (e) {
      // No storage: the view is simply not remembered.
    }
    if (id === "conflicts-view") loadConflicts();
    if (id === "kept-view") {
      showKeptMessage("kept-result", "");
      showKeptMessage("kept-error", "");
      loadKept();
    }
  }

  // Asks once at a time: while an earlier call of the same kind is unanswered,
  // this one is skipped.
  function once(kind, name, onAnswer) {
    if (page.inFlight[kind]) return;
    page.inFlight[kind] = true;
    call(name)
      .then(onAnswer, () => {})
      .finally(() => {
        page.inFlight[kind] = false;
      });
  }

  // ---- connection state ----

  const STATES = ["in_sync", "syncing", "paused", "retrying", "offline", "needs_you"];

  // The program's state as get_status words it; nothing when it does not.
  function syncOf(status) {
    const sync = status && status.sync;
    if (!sync || typeof sync !== "object" || !STATES.includes(sync.state)) return null;
    const text = (value) => (typeof value === "string" ? value : "");
    return { state: sync.state, header: text(sync.header), summary: text(sync.summary), detail: text(sync.detail) };
  }

  function applyConnectionState(switchView) {
    const connected = page.connected;

    setShown($("connect-btn"), !connected);
    setShown($("disconnect-btn"), connected);
    if (!connected) {
      if (!page.connecting) {
        $("connect-btn").disabled = false;
        $("connect-btn").textContent = "Connect";
      }
      setShown($("back-btn"), false);
    }

    // The header says what the program says, never more: a state the page
    // has not heard yet is only what it knows (connected or not).
    const sync = page.sync;
    const dot = $("status-dot");
    for (const state of STATES) dot.classList.toggle(state, connected && sync !== null && sync.state === state);
    $("status-text").textContent = !connected
      ? "Disconnected"
      : sync && sync.header !== ""
        ? sync.header
        : "Connected";
    dot.title = sync && sync.summary !== "" ? sync.summary : "";
    setShown($("ship-info"), connected);
    showDetail(connected && sync ? sync.detail : "");
    // Connected, the form cannot be sent (Disconnect first): what it holds
    // is told in two lines, which leaves room for the notebooks.
    setShown($("connection-form"), !connected);
    setShown($("connection-summary"), connected);
    showSummary();

    if (switchView) showView(connected ? "status-view" : "settings-view");
  }

  function showSummary() {
    const saved = (key) => {
      const value = page.shownConfig && page.shownConfig[key];
      return typeof value === "string" ? value : "";
    };
    $("summary-url").textContent = saved("ship_url");
    $("summary-dir").textContent = saved("sync_dir");
  }

  function pollStatus() {
    once("status", "get_status", applyStatus);
  }

  function applyStatus(status) {
    if (!status || typeof status !== "object") return;
    const connected = status.connected === true;
    page.sync = syncOf(status);

    if (connected !== page.connected) {
      page.connected = connected;
      applyConnectionState(!page.keepView);
    } else {
      applyConnectionState(false);
    }

    if (!page.viewRestored) {
      page.viewRestored = true;
      if (page.keepView) {
        page.keepView = false;
        if (currentView() === "settings-view") showSettings();
      } else if (connected && storedView) {
        showView(storedView);
      }
    }

    if (typeof status.ship === "string" && status.ship !== "") {
      $("ship-name").textContent = status.ship;
    }
    if (typeof status.last_sync === "number" && status.last_sync !== 0) {
      $("last-sync").textContent = "Last sync: " + timeText(status.last_sync);
    }

    page.held = connected && Array.isArray(status.held) ? status.held : [];
    showHeld(page.held);
    // Why the last connect failed, the one made at start included (a locked
    // keyring, a refused code): told beside Connect.
    if (!connected && !page.connecting && typeof status.connect_error === "string") {
      showConnectError("Connection failed: " + status.connect_error);
    }

    const conflicts = Number.isInteger(status.conflicts) ? status.conflicts : 0;
    $("conflict-count").textContent = String(conflicts);
    setShown($("conflict-bar"), conflicts > 0);
    if (currentView() === "conflicts-view") loadConflicts();
  }

  // What is held back or on its way, and why, with the next try: the
  // program's own words ("2 changes waiting for 3 min · retrying in 8 s: the
  // ship answered HTTP 502").
  function showDetail(text) {
    setShown($("waiting"), text !== "");
    $("waiting-text").textContent = text;
  }

  // Deletions held for the user's word: "Holding 60 deletions in ~zod/work",
  // the notes they are about (removed here, deleted on the ship, gone before
  // the hold: the first few of each, then "… and 12 more"), and the two
  // answers, worded for the way things go. Deleting asks once more first;
  // the question stays open across status polls, per notebook.
  const heldNames = (names) => {
    const paths =
      names && Array.isArray(names.paths) ? names.paths.filter((p) => typeof p === "string") : [];
    const counted = names && Number.isInteger(names.count) && names.count >= paths.length;
    const count = counted ? names.count : paths.length;
    return { paths, count };
  };
  const notesText = (n) => `${n} note${n === 1 ? "" : "s"}`;

  function showHeld(held) {
    const valid = held
      .filter((h) => h && typeof h.flag === "string" && Number.isInteger(h.notes) && h.notes > 0)
      .map((h) => {
        const here = heldNames(h.here);
        const ship = heldNames(h.ship);
        // Named by neither side (an older program): its count is of notes removed here.
        const unnamed = here.count === 0 && ship.count === 0;
        return { flag: h.flag, notes: h.notes, here, ship, before: heldNames(h.before), unnamed };
      });
    if (page.asking && !valid.some((h) => h.flag === page.asking)) page.asking = null;
    const list = $("held-list");
    setShown(list, valid.length > 0);
    list.replaceChildren(...valid.map(heldRow));
  }

  function heldRow(h) {
    const row = document.createElement("div");
    row.className = "held";
    row.dataset.flag = h.flag;
    const text = document.createElement("span");
    text.className = "held-text";
    text.textContent = `Holding ${h.notes} deletion${h.notes === 1 ? "" : "s"} in ${h.flag}`;
    row.append(text);
    const names = (label, kind, { paths, count }) => {
      if (count === 0) return;
      const part = document.createElement("div");
      part.className = "held-names held-" + kind;
      const head = document.createElement("div");
      head.className = "held-head";
      head.textContent = label;
      const items = document.createElement("ul");
      for (const path of paths) {
        const item = document.createElement("li");
        item.textContent = path;
        items.append(item);
      }
      if (count > paths.length) {
        const more = document.createElement("li");
        more.className = "held-more";
        more.textContent = `\u2026 and ${count - paths.length} more`;
        items.append(more);
      }
      part.append(head, items);
      row.append(part);
    };
    names("Removed here, not deleted on the ship yet:", "here", h.here);
    names("Deleted on the ship, still here:", "ship", h.ship);
    names("Deleted before the hold, brought back with the rest:", "before", h.before);

    const here = h.here.count > 0 || h.unnamed;
    const ship = h.ship.count > 0;
    const button = (label, kind, onClick) => {
      const b = document.createElement("button");
      b.type = "button";
      b.className = "link held-" + kind;
      b.textContent = label;
      b.disabled = page.deciding.has(h.flag);
      b.addEventListener("click", onClick);
      return b;
    };
    const decide = (choice) => {
      page.asking = null;
      page.deciding.add(h.flag);
      for (const b of row.querySelectorAll("button")) b.disabled = true;
      call("decide_deletions", { flag: h.flag, choice })
        .catch((error) => addActivity("Error: " + errorText(error)))
        .finally(() => {
          page.deciding.delete(h.flag);
          pollStatus();
        });
    };
    const answers = document.createElement("div");
    answers.className = "held-answers";
    if (page.asking === h.flag) {
      const question = document.createElement("span");
      question.className = "held-question";
      const onShip = `Delete ${notesText(h.unnamed ? h.notes : h.here.count)} on the ship for everyone`;
      const hereToo = `${notesText(h.ship.count)} here`;
      question.textContent =
        here && ship ? `${onShip}, and ${hereToo}?` : here ? `${onShip}?` : `Delete ${hereToo} too, as on the ship?`;
      answers.append(
        question,
        button("Cancel", "cancel", () => {
          page.asking = null;
          renderHeld();
        }),
        button("Delete", "delete", () => decide("confirm")),
      );
    } else {
      const both = here && ship;
      const deleteLabel = both ? "Delete on both sides" : here ? "Delete on the ship" : "Delete here too";
      const keepLabel = both
        ? "Bring them all back"
        : here
          ? "Bring the notes back here"
          : "Keep them, send them back to the ship";
      answers.append(
        button(deleteLabel, "confirm", () => {
          page.asking = h.flag;
          renderHeld();
        }),
        button(keepLabel, "restore", () => decide("restore")),
      );
    }
    row.append(answers);
    return row;
  }

  // The hold view again from the last status, after a click.
  function renderHeld() {
    showHeld(page.held);
  }

  // ---- activity ----

  const nowSeconds = () => Math.floor(Date.now() / 1000);

  // The one way the page shows a time (seconds since the epoch): the user's
  // locale, with seconds; the date too when it is not today.
  function timeText(seconds) {
    const when = new Date(seconds * 1000);
    const time = when.toLocaleTimeString([], { hour: "numeric", minute: "2-digit", second: "2-digit" });
    if (when.toDateString() === new Date().toDateString()) return time;
    return when.toLocaleDateString([], { month: "short", day: "numeric" }) + " " + time;
  }

  // The program's entries carry the time they happened: {time, line}.
  function programEntry(entry) {
    if (entry && typeof entry === "object") {
      const time = Number.isFinite(entry.time) ? entry.time : nowSeconds();
      return { time, message: String(entry.line) };
    }
    return { time: nowSeconds(), message: String(entry) };
  }

  function addEntry(entry) {
    page.activity.unshift(entry);
    if (page.activity.length > MAX_ADDED_ENTRIES) page.activity.pop();
    renderActivity();
  }

  // An entry of the page's own (an answer to a click), stamped now.
  function addActivity(message) {
    addEntry({ time: nowSeconds(), message });
  }

  function loadActivity() {
    once("activity", "get_activity", (entries) => {
      if (!Array.isArray(entries) || entries.length === 0) return;
      page.activity = entries.slice().reverse().map(programEntry);
      renderActivity();
    });
  }

  function renderActivity() {
    const log = $("activity-log");
    if (page.activity.length === 0) {
      const placeholder = document.createElement("div");
      placeholder.className = "placeholder";
      placeholder.textContent = "No sync activity yet";
      log.replaceChildren(placeholder);
      return;
    }
    log.replaceChildren(
      ...page.activity.map((entry) => {
        const row = document.createElement("div");
        row.className = "entry";
        const time = document.createElement("span");
        time.className = "time";
        time.textContent = timeText(entry.time);
        const message = document.createElement("span");
        message.className = "message";
        message.textContent = entry.message;
        row.append(time, message);
        return row;
      })
    );
  }

  // While Connect or Start Sync runs (a first sync can take minutes), the
  // newest activity line shows under the buttons the user is looking at.
  function showProgress(text) {
    $("sync-progress").textContent = text;
    setShown($("sync-progress"), text !== "");
  }

  function onActivity(entry) {
    const e = programEntry(entry);
    addEntry(e);
    if (page.connecting || page.selecting) showProgress(e.message);
  }

  // ---- conflicts ----

  function loadConflicts() {
    once("conflicts", "get_conflicts", (paths) => {
      if (Array.isArray(paths)) renderConflicts(paths.map(String));
    });
  }

  function renderConflicts(paths) {
    const list = $("conflict-list");
    if (paths.length === 0) {
      const placeholder = document.createElement("li");
      placeholder.className = "placeholder";
      placeholder.textContent = "No conflicts";
      list.replaceChildren(placeholder);
      return;
    }
    list.replaceChildren(
      ...paths.map((path) => {
        const item = document.createElement("li");
        const open = document.createElement("button");
        open.type = "button";
        open.className = "link";
        open.textContent = path;
        open.title = path;
        open.addEventListener("click", () => {
          call("open_path", { path }).catch((error) =>
            addActivity("Could not open " + path + ": " + errorText(error))
          );
        });
        item.append(open);
        return item;
      })
    );
  }

  // ---- kept texts ----

  function showKeptMessage(id, text) {
    $(id).textContent = text;
    setShown($(id), text !== "");
  }

  function loadKept() {
    if (page.inFlight.kept) return;
    page.inFlight.kept = true;
    call("get_kept")
      .then(
        (entries) => {
          if (Array.isArray(entries)) renderKept(entries.filter((e) => e && typeof e === "object"));
        },
        (error) => {
          $("kept-list").replaceChildren();
          showKeptMessage("kept-error", "The kept texts could not be listed: " + errorText(error));
        }
      )
      .finally(() => {
        page.inFlight.kept = false;
      });
  }

  // Newest first, as the program lists them: when, which file, what
  // happened, and a Restore button.
  function renderKept(entries) {
    const list = $("kept-list");
    if (entries.length === 0) {
      const placeholder = document.createElement("li");
      placeholder.className = "placeholder";
      placeholder.textContent = "No texts are kept yet";
      list.replaceChildren(placeholder);
      return;
    }
    list.replaceChildren(
      ...entries.map((entry) => {
        const item = document.createElement("li");
        item.className = "kept" + (entry.deleted === true ? " deleted" : "");
        const time = document.createElement("span");
        time.className = "time";
        time.textContent = Number.isFinite(entry.time) ? timeText(entry.time) : "";
        const file = document.createElement("span");
        file.className = "path";
        file.textContent = String(entry.path);
        if (typeof entry.title === "string" && entry.title !== "") file.title = entry.title;
        const what = document.createElement("span");
        what.className = "what";
        what.textContent = String(entry.what);
        const restore = document.createElement("button");
        restore.type = "button";
        restore.className = "link restore-btn";
        restore.textContent = "Restore";
        restore.disabled = page.restoring;
        restore.addEventListener("click", () => restoreKept(entry.id));
        item.append(time, file, what, restore);
        return item;
      })
    );
  }

  async function restoreKept(id) {
    if (page.restoring) return;
    page.restoring = true;
    for (const button of $("kept-list").querySelectorAll(".restore-btn")) button.disabled = true;
    showKeptMessage("kept-result", "");
    showKeptMessage("kept-error", "");
    try {
      const line = await call("restore_kept", { id });
      showKeptMessage("kept-result", String(line));
    } catch (error) {
      showKeptMessage("kept-error", "Restore failed: " + errorText(error));
    } finally {
      page.restoring = false;
      for (const button of $("kept-list").querySelectorAll(".restore-btn")) button.disabled = false;
    }
    // The restore kept what the file held: the list has a new entry.
    loadKept();
  }

  // ---- settings ----

  function loadConfig() {
    call("get_config").then(
      (config) => {
        const text = (value) => (typeof value === "string" ? value : "");
        page.shownConfig = config;
        page.selection = selectionOf(config);
        showSummary();
        $("ship-url").value = text(config && config.ship_url);
        $("access-code").value = text(config && config.access_code);
        $("sync-dir").value = text(config && config.sync_dir);
        showCodeKept(config);
      },
      (error) => console.error("Failed to load config:", error)
    );
  }

  function selectionOf(config) {
    return config && Array.isArray(config.selected_notebooks) ? config.selected_notebooks.map(String) : [];
  }

  // The program never hands the page a kept access code, only where it is
  // kept: the field stays empty, and Connect with it empty uses that code.
  function showCodeKept(config) {
    const kept = config && config.access_code_kept;
    $("access-code").placeholder =
      kept === "keyring"
        ? "Kept in the desktop keyring"
        : kept === "file"
          ? "Saved with the settings"
          : "+code";
  }

  function showConnectError(text) {
    $("connect-error").textContent = text;
    setShown($("connect-error"), text !== "");
  }

  // The program saves the form (and asks to connect at launch) only once the
  // ship accepted it, so a wrong code never reaches the configuration.
  async function connect() {
    if (page.connecting) return;
    const button = $("connect-btn");
    page.connecting = true;
    button.disabled = true;
    button.textContent = "Connecting...";
    showConnectError("");
    showProgress("");
    try {
      await call("connect", {
        ship_url: $("ship-url").value,
        access_code: $("access-code").value,
        sync_dir: $("sync-dir").value,
      });
    } catch (error) {
      page.connecting = false;
      showProgress("");
      const text = "Connection failed: " + errorText(error);
      showConnectError(text); // where the user is looking
      addActivity(text);
      button.disabled = false;
      button.textContent = "Connect";
      return;
    }
    page.connecting = false;
    showProgress("");
    page.connected = true;
    page.sync = null; // connected, and no more is known until the next poll

    let selected = [];
    // The code typed is kept now; the field shows where instead of it.
    $("access-code").value = "";
    try {
      const stored = await call("get_config");
      page.shownConfig = stored; // the form, as the program saved it
      showCodeKept(stored);
      selected = selectionOf(stored);
    } catch (e) {
      // Unknown selection: treated as none, so the picker is offered.
    }
    page.selection = selected;
    if (selected.length > 0) {
      // The chosen notebooks are syncing already: show how it goes.
      applyConnectionState(true);
      loadNotebooks(selected, false);
      return;
    }
    // A first connection syncs nothing yet: the picker comes up at once.
    applyConnectionState(false);
    showView("settings-view");
    setShown($("back-btn"), true);
    loadNotebooks(selected, true);
  }

  function disconnect() {
    const done = () => {
      page.connected = false;
      page.sync = null;
      applyConnectionState(true);
      setShown($("notebook-select"), false);
      setShown($("notebook-hint"), false);
      page.picking = false;
      page.pickerEdited = false;
    };
    call("disconnect").then(done, done);
  }

  // Lists the ship's notebooks in the picker, the selected ones checked (all
  // of them when nothing is selected yet). `first`: the picker is what the
  // user does next, so it says so.
  function loadNotebooks(selected, first) {
    call("get_notebooks").then(
      (notebooks) => {
        if (!Array.isArray(notebooks)) return;
        $("notebook-list").replaceChildren(...notebooks.map((n) => notebookRow(n, selected)));
        setShown($("notebook-select"), true);
        if (!page.selecting) $("save-notebooks-btn").textContent = pickerButtonText();
        page.picking = first && notebooks.length > 0;
        page.pickerEdited = false;
        const hint = $("notebook-hint");
        hint.textContent =
          notebooks.length === 0
            ? "This ship has no notebooks yet. Make one in its notes app, then Disconnect and Connect again."
            : "Connected. Choose the notebooks to keep in sync with this folder, then press Start Sync.";
        setShown(hint, first || notebooks.length === 0);
      },
      (error) => {
        console.error("Failed to load notebooks:", error);
        if (first) showConnectError("Connected, but the notebooks could not be listed: " + errorText(error));
      }
    );
  }

  function notebookRow(notebook, selected) {
    const row = document.createElement("label");
    row.className = "notebook";
    const box = document.createElement("input");
    box.type = "checkbox";
    box.value = String(notebook.flag);
    box.checked = selected.length === 0 || selected.includes(box.value);
    const title = document.createElement("span");
    title.className = "title";
    title.textContent = String(notebook.title);
    const host = document.createElement("span");
    host.className = "host";
    host.textContent = String(notebook.host);
    row.append(box, title, host);
    return row;
  }

  // Says what a click does: the first choice starts the sync; once
  // notebooks sync, a click changes which.
  function pickerButtonText() {
    return page.selection.length > 0 ? "Save selection" : "Start Sync";
  }

  // The settings view, from the gear or the tray menu. Connected, it offers
  // the notebooks too, also when the program connected by itself at start.
  function showSettings() {
    showView("settings-view");
    setShown($("back-btn"), page.connected);
    if (!page.viewRestored) page.keepView = true;
    if (page.connected && $("notebook-select").classList.contains("hidden")) {
      call("get_config").then(
        (config) => {
          if (!page.connected || !$("notebook-select").classList.contains("hidden")) return;
          page.selection = selectionOf(config);
          loadNotebooks(page.selection, page.selection.length === 0);
        },
        (error) => console.error("Failed to load config:", error)
      );
    }
  }

  async function startSync() {
    const flags = Array.from($("notebook-list").querySelectorAll("input[type=checkbox]"))
      .filter((box) => box.checked)
      .map((box) => box.value);
    const button = $("save-notebooks-btn");
    const first = page.selection.length === 0;
    button.disabled = true;
    button.textContent = first ? "Syncing..." : "Saving...";
    page.selecting = true;
    showProgress("");
    try {
      await call("select_notebooks", { flags });
      addActivity("Sync started for " + flags.length + " notebook(s)");
      page.selection = flags;
      page.picking = false;
      page.pickerEdited = false;
      setShown($("notebook-hint"), false);
      showView("status-view");
    } catch (error) {
      addActivity("Sync failed: " + errorText(error));
    } finally {
      page.selecting = false;
      showProgress("");
      button.disabled = false;
      button.textContent = pickerButtonText();
    }
  }

  // "Start at login": the program's autostart entry. Hidden where the
  // program cannot tell (the call fails).
  function loadStartAtLogin() {
    call("get_start_at_login").then(
      (on) => {
        $("start-at-login").checked = on === true;
        setShown($("login-setting"), true);
      },
      () => setShown($("login-setting"), false)
    );
  }

  function setStartAtLogin() {
    const box = $("start-at-login");
    const on = box.checked;
    box.disabled = true;
    setShown($("login-error"), false);
    call("set_start_at_login", { on })
      .catch((error) => {
        box.checked = !on;
        $("login-error").textContent = "Start at login: " + errorText(error);
        setShown($("login-error"), true);
      })
      .finally(() => {
        box.disabled = false;
      });
  }

  function openFolder() {
    call("open_folder").catch((error) => addActivity("Could not open the folder: " + errorText(error)));
  }

  function pickDirectory() {
    call("pick_folder").then(
      (path) => {
        if (typeof path === "string" && path !== "") $("sync-dir").value = path;
      },
      (error) => console.error("Failed to choose a directory:", error)
    );
  }

  // ---- what a release would lose ----

  // The program releases this page after the popover stayed hidden a while
  // and makes a new one on the next click, which reads everything from the
  // program again. Only what the user typed or chose and did not yet hand
  // over would be lost; the program asks here first (BRIDGE.md).
  function holdsInput() {
    const saved = (key) => {
      const value = page.shownConfig && page.shownConfig[key];
      return typeof value === "string" ? value : "";
    };
    const formEdited =
      $("ship-url").value !== saved("ship_url") ||
      $("access-code").value !== saved("access_code") ||
      $("sync-dir").value !== saved("sync_dir");
    return formEdited || page.picking || page.pickerEdited || page.connecting || page.selecting || page.restoring;
  }

  // ---- wiring ----

  $("settings-btn").addEventListener("click", showSettings);
  $("back-btn").addEventListener("click", () => showView("status-view"));
  $("conflicts-back-btn").addEventListener("click", () => showView("status-view"));
  $("show-conflicts-btn").addEventListener("click", () => showView("conflicts-view"));
  $("show-kept-btn").addEventListener("click", () => showView("kept-view"));
  $("kept-back-btn").addEventListener("click", () => showView("status-view"));
  $("pick-dir-btn").addEventListener("click", pickDirectory);
  $("connect-btn").addEventListener("click", connect);
  $("disconnect-btn").addEventListener("click", disconnect);
  $("save-notebooks-btn").addEventListener("click", startSync);
  $("quit-btn").addEventListener("click", () => call("quit_app").catch(() => {}));
  $("open-folder-btn").addEventListener("click", openFolder);
  $("start-at-login").addEventListener("change", setStartAtLogin);
  $("notebook-list").addEventListener("change", () => {
    page.pickerEdited = true;
  });
  window.pageHoldsInput = holdsInput;
  window.showSettings = showSettings; // the tray menu's Settings

  window.bridge.listen("sync-activity", onActivity);

  renderActivity();
  loadConfig();
  loadStartAtLogin();
  pollStatus();
  loadActivity();
  setInterval(() => {
    pollStatus();
    loadActivity();
  }, POLL_INTERVAL_MS);
})();
