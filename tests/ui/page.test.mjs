// The popover page's behaviour in Chromium, against a stubbed bridge.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { START, launchBrowser, openPage } from "./harness.mjs";

const offline = { connected: false, ship: null, url: null, last_sync: null, conflicts: 0, state: "offline" };
const live = {
  connected: true,
  ship: "~zod",
  url: "http://localhost:8080",
  last_sync: Date.UTC(2026, 11, 16, 14, 0, 0) / 1000,
  conflicts: 0,
  state: "live",
};
// The program never hands the page a kept code, only where it is kept.
const storedConfig = {
  ship_url: "http://localhost:8080",
  access_code: "",
  sync_dir: "/home/me/Notes",
  selected_notebooks: ["~zod/work"],
  sync_on_launch: false,
  access_code_kept: "keyring",
};
const notebooks = [
  { flag: "~zod/work", title: "Work", host: "~zod" },
  { flag: "~nec/recipes", title: "Recipes", host: "~nec" },
  { flag: "~bus/diary", title: "Diary", host: "~bus" },
];

function answers(overrides = {}) {
  return {
    get_config: { value: storedConfig },
    save_config: { value: null },
    connect: { value: null },
    disconnect: { value: null },
    get_notebooks: { value: notebooks },
    select_notebooks: { value: null },
    get_status: { value: offline },
    get_activity: { value: [] },
    get_conflicts: { value: [] },
    open_path: { value: null },
    pick_folder: { value: null },
    quit_app: { value: null },
    open_folder: { value: null },
    get_start_at_login: { value: false },
    set_start_at_login: { value: null },
    get_kept: { value: [] },
    restore_kept: { value: null },
    ...overrides,
  };
}

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Opens the page, runs `body` with it, and closes it (checking for script
// errors and outside requests) even when the body fails.
async function withPage(table, body, options) {
  const p = await openPage(browser, table, options);
  try {
    await body(p);
  } finally {
    await p.close();
  }
}

// Connects with the stored selection (~zod/work): that notebook syncs at
// once, so the page goes to the status view.
async function connectFromPage(p) {
  await p.click("#connect-btn");
  assert.deepEqual(await p.view(), ["status-view"]);
}

const checkedRows = (p) =>
  p.page.$$eval("#notebook-list .notebook", (rows) =>
    rows.map((r) => {
      const box = r.querySelector("input[type=checkbox]");
      return [box.value, box.checked, r.querySelector(".title").textContent, r.querySelector(".host").textContent];
    })
  );

describe("connecting", () => {
  for (const channel of [false, true]) {
    const through = channel ? "through bridge.js" : "stubbed bridge";
    test(`a first Connect sends the form, then offers the notebooks with Start Sync at once (${through})`, () =>
      withPage(
        answers({
          connect: { hold: true },
          pick_folder: { value: "/tmp/Picked <Notes>" },
          get_config: { value: { ...storedConfig, ship_url: "", access_code: "", selected_notebooks: [] } },
        }),
        async (p) => {
          assert.deepEqual(await p.view(), ["settings-view"]);
          assert.equal(await p.page.inputValue("#sync-dir"), storedConfig.sync_dir);

          await p.page.fill("#ship-url", "http://127.0.0.1:9000");
          await p.page.fill("#access-code", "new-code");
          await p.click("#pick-dir-btn");
          assert.equal(await p.page.inputValue("#sync-dir"), "/tmp/Picked <Notes>");

          await p.click("#connect-btn");
          assert.equal(await p.text("#connect-btn"), "Connecting...");
          assert.equal(await p.page.isDisabled("#connect-btn"), true);
          // The program saves the form only once the ship accepts it.
          assert.deepEqual(await p.calls("connect"), [
            { ship_url: "http://127.0.0.1:9000", access_code: "new-code", sync_dir: "/tmp/Picked <Notes>" },
          ]);
          assert.deepEqual(await p.calls("save_config"), []);

          // A poll answering "not connected" meanwhile must not offer Connect again.
          await p.tick();
          assert.equal(await p.text("#connect-btn"), "Connecting...");
          assert.equal((await p.calls("connect")).length, 1);

          await p.release("connect", { value: null });
          // Nothing is selected yet: the picker is the next step, right here.
          assert.deepEqual(await p.view(), ["settings-view"]);
          assert.equal(await p.text("#status-text"), "Connected");
          assert.equal(await p.shown("#notebook-select"), true);
          assert.equal(await p.shown("#save-notebooks-btn"), true);
          assert.equal(await p.text("#save-notebooks-btn"), "Start Sync");
          assert.equal(
            await p.text("#notebook-hint"),
            "Connected. Choose the notebooks to keep in sync with this folder, then press Start Sync."
          );
          assert.equal(await p.shown("#back-btn"), true);
          assert.equal(await p.shown("#connect-error"), false);
          assert.deepEqual(await checkedRows(p), [
            ["~zod/work", true, "Work", "~zod"],
            ["~nec/recipes", true, "Recipes", "~nec"],
            ["~bus/diary", true, "Diary", "~bus"],
          ]);

          // Polls leave the picker where it is.
          await p.answer("get_status", { value: live });
          await p.tick();
          assert.deepEqual(await p.view(), ["settings-view"]);

          await p.click("#save-notebooks-btn");
          assert.deepEqual(await p.calls("select_notebooks"), [{ flags: ["~zod/work", "~nec/recipes", "~bus/diary"] }]);
          assert.deepEqual(await p.view(), ["status-view"]);
          assert.deepEqual((await p.activity())[0], [await p.now(), "Sync started for 3 notebook(s)"]);
          await p.click("#settings-btn");
          assert.equal(await p.shown("#notebook-hint"), false);
          // Now that they sync, the button changes which.
          assert.equal(await p.text("#save-notebooks-btn"), "Save selection");
        },
        { channel }
      ));
  }

  test("with notebooks already chosen, Connect shows the status; the picker behind the gear checks those", () =>
    withPage(answers(), async (p) => {
      await connectFromPage(p);
      assert.equal(await p.text("#status-text"), "Connected");
      assert.equal(await p.shown("#ship-info"), true);
      await p.click("#settings-btn");
      assert.equal(await p.shown("#notebook-select"), true);
      assert.equal(await p.shown("#notebook-hint"), false);
      assert.deepEqual(
        (await checkedRows(p)).map(([flag, checked]) => [flag, checked]),
        [["~zod/work", true], ["~nec/recipes", false], ["~bus/diary", false]]
      );
      // The form cannot be sent while connected: what it holds is summed up.
      assert.equal(await p.shown("#connection-form"), false);
      assert.equal(await p.text("#summary-url"), storedConfig.ship_url);
      assert.equal(await p.text("#summary-dir"), storedConfig.sync_dir);
      await p.click("#disconnect-btn");
      assert.equal(await p.shown("#connection-form"), true);
      assert.equal(await p.shown("#connection-summary"), false);
    }));

  test("a failed Connect says why beside the button; the next attempt clears it", () =>
    withPage(
      answers({
        connect: {
          error:
            "Urbit error: Authentication failed: 400 Bad Request. The ship refused the access code: get the current one with +code in the ship's Dojo and set it as access_code",
        },
      }),
      async (p) => {
        await p.click("#connect-btn");
        const why =
          "Connection failed: Urbit error: Authentication failed: 400 Bad Request. The ship refused the access code: get the current one with +code in the ship's Dojo and set it as access_code";
        assert.deepEqual(await p.view(), ["settings-view"]);
        assert.equal(await p.shown("#connect-error"), true);
        assert.equal(await p.text("#connect-error"), why);
        assert.deepEqual(await p.activity(), [["14:04:50", why]]);  // the page's own stamp
        assert.equal(await p.text("#connect-btn"), "Connect");
        assert.equal(await p.page.isDisabled("#connect-btn"), false);
        assert.equal(await p.text("#status-text"), "Disconnected");
        assert.deepEqual(await p.calls("get_notebooks"), []);
        assert.deepEqual(await p.calls("save_config"), []);

        await p.answer("connect", { hold: true });
        await p.click("#connect-btn");
        assert.equal(await p.shown("#connect-error"), false);
        await p.release("connect", { value: null });
        assert.deepEqual(await p.view(), ["status-view"]);
      }
    ));

  test("a kept code: the field stays empty and says where it is kept; Connect sends it empty", () =>
    withPage(answers({ connect: { hold: true } }), async (p) => {
      assert.equal(await p.page.inputValue("#access-code"), "");
      assert.equal(await p.page.getAttribute("#access-code", "placeholder"), "Kept in the desktop keyring");
      await p.click("#connect-btn");
      assert.deepEqual(await p.calls("connect"), [
        { ship_url: storedConfig.ship_url, access_code: "", sync_dir: storedConfig.sync_dir },
      ]);
      await p.release("connect", { value: null });
      assert.deepEqual(await p.view(), ["status-view"]);
    }));

  test("a code typed and accepted leaves the field, which then says where it is kept", () =>
    withPage(
      answers({
        connect: { hold: true },
        get_config: { value: { ...storedConfig, access_code_kept: null } },
      }),
      async (p) => {
        assert.equal(await p.page.getAttribute("#access-code", "placeholder"), "+code");
        await p.page.fill("#access-code", "new-code");
        await p.click("#connect-btn");
        await p.answer("get_config", { value: { ...storedConfig, access_code_kept: "file" } });
        await p.release("connect", { value: null });
        assert.equal(await p.page.inputValue("#access-code"), "");
        assert.equal(await p.page.getAttribute("#access-code", "placeholder"), "Saved with the settings");
        assert.equal(await p.page.evaluate(() => window.pageHoldsInput()), false);
      }
    ));

  test("why the connect at start failed (a locked keyring) shows beside Connect", () =>
    withPage(
      answers({
        get_status: {
          value: {
            ...offline,
            connect_error: "The desktop keyring is locked: unlock it to use the access code kept there",
          },
        },
      }),
      async (p) => {
        assert.deepEqual(await p.view(), ["settings-view"]);
        assert.equal(await p.shown("#connect-error"), true);
        assert.equal(
          await p.text("#connect-error"),
          "Connection failed: The desktop keyring is locked: unlock it to use the access code kept there"
        );
      }
    ));

  test("connected but the notebooks cannot be listed: said beside the button", () =>
    withPage(
      answers({
        get_config: { value: { ...storedConfig, selected_notebooks: [] } },
        get_notebooks: { error: "Urbit error: Request failed" },
      }),
      async (p) => {
        await p.click("#connect-btn");
        assert.deepEqual(await p.view(), ["settings-view"]);
        assert.equal(await p.shown("#notebook-select"), false);
        assert.equal(
          await p.text("#connect-error"),
          "Connected, but the notebooks could not be listed: Urbit error: Request failed"
        );
      }
    ));
});

describe("first sync", () => {
  const progress = (line) => ({ time: START / 1000, line });

  test("while Connect runs, the newest activity line shows under the buttons, and goes when it ends", () =>
    withPage(answers({ connect: { hold: true } }), async (p) => {
      await p.emit("sync-activity", progress("Connecting to http://localhost:8080"));
      assert.equal(await p.shown("#sync-progress"), false); // nothing asked yet
      await p.click("#connect-btn");
      await p.emit("sync-activity", progress("Initial sync of ~zod/work: 1,000 of 5,000 notes"));
      await p.emit("sync-activity", progress("Initial sync of ~zod/work: 2,500 of 5,000 notes"));
      assert.equal(await p.shown("#sync-progress"), true);
      assert.equal(await p.text("#sync-progress"), "Initial sync of ~zod/work: 2,500 of 5,000 notes");
      await p.release("connect", { value: null });
      assert.equal(await p.shown("#sync-progress"), false);
      // Every line is in the activity too.
      assert.equal((await p.activity())[0][1], "Initial sync of ~zod/work: 2,500 of 5,000 notes");
    }));

  test("while Start Sync runs likewise, and after a failure too", () =>
    withPage(answers({ select_notebooks: { hold: true } }), async (p) => {
      await connectFromPage(p);
      await p.click("#settings-btn");
      await p.click("#save-notebooks-btn");
      await p.emit("sync-activity", progress("Initial sync of ~zod/work: 900 of 1,000 notes"));
      assert.equal(await p.text("#sync-progress"), "Initial sync of ~zod/work: 900 of 1,000 notes");
      await p.release("select_notebooks", { error: "Sync error: No space left on device" });
      assert.equal(await p.shown("#sync-progress"), false);
      await p.emit("sync-activity", progress("\u2193 Updated Plan"));
      assert.equal(await p.shown("#sync-progress"), false);
    }));
});

describe("this computer", () => {
  test("Open folder asks the program to open the sync directory; a refusal is told", () =>
    withPage(answers(), async (p) => {
      await connectFromPage(p);
      assert.equal(await p.shown("#open-folder-btn"), true);
      await p.click("#open-folder-btn");
      assert.deepEqual(await p.calls("open_folder"), [{}]);
      await p.answer("open_folder", { error: "The sync directory does not exist yet: /home/me/Notes" });
      await p.click("#open-folder-btn");
      assert.deepEqual((await p.activity())[0], [
        await p.now(),
        "Could not open the folder: The sync directory does not exist yet: /home/me/Notes",
      ]);
    }));

  test("Start at login shows the program's setting and changes it; a refusal puts the box back", () =>
    withPage(answers({ get_start_at_login: { value: true } }), async (p) => {
      assert.equal(await p.shown("#login-setting"), true);
      assert.equal(await p.page.isChecked("#start-at-login"), true);
      await p.click("#start-at-login");
      assert.deepEqual(await p.calls("set_start_at_login"), [{ on: false }]);
      assert.equal(await p.page.isChecked("#start-at-login"), false);

      await p.answer("set_start_at_login", { error: "Cannot write /home/me/.config/autostart/x: Permission denied" });
      await p.click("#start-at-login");
      assert.deepEqual((await p.calls("set_start_at_login"))[1], { on: true });
      assert.equal(await p.page.isChecked("#start-at-login"), false);
      assert.equal(
        await p.text("#login-error"),
        "Start at login: Cannot write /home/me/.config/autostart/x: Permission denied"
      );
      assert.equal(await p.page.isDisabled("#start-at-login"), false);

      await p.answer("set_start_at_login", { value: null });
      await p.click("#start-at-login");
      assert.equal(await p.page.isChecked("#start-at-login"), true);
      assert.equal(await p.shown("#login-error"), false);
    }));

  test("Start at login is not offered where the program cannot tell", () =>
    withPage(answers({ get_start_at_login: { error: "unknown command: get_start_at_login" } }), async (p) => {
      assert.equal(await p.shown("#login-setting"), false);
    }));
});

describe("notebooks", () => {
  test("a changed selection sends the checked flags in list order and reports the outcome", () =>
    withPage(answers({ select_notebooks: { hold: true } }), async (p) => {
      await connectFromPage(p);
      await p.click("#settings-btn");
      // ~zod/work syncs already: the button changes the selection.
      assert.equal(await p.text("#save-notebooks-btn"), "Save selection");
      await p.page.check('#notebook-list input[value="~bus/diary"]');

      await p.click("#save-notebooks-btn");
      assert.equal(await p.text("#save-notebooks-btn"), "Saving...");
      assert.equal(await p.page.isDisabled("#save-notebooks-btn"), true);
      assert.deepEqual(await p.calls("select_notebooks"), [{ flags: ["~zod/work", "~bus/diary"] }]);

      await p.release("select_notebooks", { value: null });
      assert.deepEqual((await p.activity())[0], [await p.now(), "Sync started for 2 notebook(s)"]);
      assert.deepEqual(await p.view(), ["status-view"]);
      assert.equal(await p.text("#save-notebooks-btn"), "Save selection");
      assert.equal(await p.page.isDisabled("#save-notebooks-btn"), false);

      await p.click("#settings-btn");
      await p.click("#save-notebooks-btn");
      await p.release("select_notebooks", { error: "Notebook not found: ~bus/diary" });
      assert.deepEqual((await p.activity())[0], [await p.now(), "Sync failed: Notebook not found: ~bus/diary"]);
      assert.deepEqual(await p.view(), ["settings-view"]);
      assert.equal(await p.text("#save-notebooks-btn"), "Save selection");
      assert.equal(await p.page.isDisabled("#save-notebooks-btn"), false);
    }));

  // The program connected by itself at start: the page only learns it from a poll.
  for (const selected of [["~zod/work"], []]) {
    test(`after a connect at start (${selected.length} selected), the gear offers the picker`, () =>
      withPage(
        answers({
          get_status: { value: live },
          get_config: { value: { ...storedConfig, selected_notebooks: selected } },
        }),
        async (p) => {
          assert.deepEqual(await p.view(), ["status-view"]);
          assert.equal(await p.shown("#notebook-select"), false);
          await p.click("#settings-btn");
          assert.equal(await p.shown("#notebook-select"), true);
          assert.equal(await p.shown("#disconnect-btn"), true);
          assert.deepEqual(
            (await checkedRows(p)).map(([flag, checked]) => [flag, checked]),
            selected.length > 0
              ? [["~zod/work", true], ["~nec/recipes", false], ["~bus/diary", false]]
              : [["~zod/work", true], ["~nec/recipes", true], ["~bus/diary", true]]
          );
          assert.equal(await p.text("#save-notebooks-btn"), selected.length > 0 ? "Save selection" : "Start Sync");
          assert.equal(await p.shown("#notebook-hint"), selected.length === 0);
          // Listed once: a box the user changed is not undone by the next gear click.
          await p.page.uncheck('#notebook-list input[value="~zod/work"]');
          await p.click("#back-btn");
          await p.click("#settings-btn");
          assert.equal((await p.calls("get_notebooks")).length, 1);
          assert.equal(await p.page.isChecked('#notebook-list input[value="~zod/work"]'), false);
        }
      ));
  }

  test("the tray menu's Settings before the first status answer: that answer keeps the settings view", () =>
    withPage(answers({ get_status: { hold: true } }), async (p) => {
      await p.page.evaluate(() => window.showSettings());
      await p.release("get_status", { value: live });
      assert.deepEqual(await p.view(), ["settings-view"]);
      assert.equal(await p.shown("#back-btn"), true);
      assert.equal(await p.shown("#notebook-select"), true);
    }, { lastView: "conflicts-view" }));

  test("a failing notebook listing keeps the picker hidden", () =>
    withPage(answers({ get_notebooks: { error: "Not connected" } }), async (p) => {
      await connectFromPage(p);
      await p.click("#settings-btn");
      assert.equal(await p.shown("#notebook-select"), false);
    }));

  test("Disconnect returns to the settings view without the picker; Quit asks the program to quit", () =>
    withPage(answers(), async (p) => {
      await connectFromPage(p);
      await p.click("#settings-btn");
      await p.click("#disconnect-btn");
      assert.equal((await p.calls("disconnect")).length, 1);
      assert.deepEqual(await p.view(), ["settings-view"]);
      assert.equal(await p.shown("#notebook-select"), false);
      assert.equal(await p.shown("#back-btn"), false);
      assert.equal(await p.shown("#disconnect-btn"), false);
      assert.equal(await p.text("#connect-btn"), "Connect");
      assert.equal(await p.page.isDisabled("#connect-btn"), false);
      assert.equal(await p.text("#status-text"), "Disconnected");

      await p.click("#quit-btn");
      assert.equal((await p.calls("quit_app")).length, 1);
    }));
});

describe("what a release would lose", () => {
  // The program asks this before it releases the hidden popover's page.
  const holds = (p) => p.page.evaluate(() => window.pageHoldsInput());

  test("settings typed, a Connect in flight and notebooks chosen but not sent hold the page; nothing else", () =>
    withPage(answers({ connect: { hold: true } }), async (p) => {
      assert.equal(await holds(p), false);
      await p.page.fill("#ship-url", "http://127.0.0.1:9000");
      assert.equal(await holds(p), true);
      await p.page.fill("#ship-url", storedConfig.ship_url);
      assert.equal(await holds(p), false, "typed back to what the program has");

      await p.page.fill("#access-code", "new-code");
      await p.click("#connect-btn");
      assert.equal(await holds(p), true);
      // The program saved the form with the accepted code; nothing is selected yet.
      await p.answer("get_config", { value: { ...storedConfig, selected_notebooks: [] } });
      await p.release("connect", { value: null });
      assert.equal(await p.shown("#save-notebooks-btn"), true);
      assert.equal(await holds(p), true, "the first choice of notebooks waits for Start Sync");
      await p.click("#save-notebooks-btn");
      assert.equal(await holds(p), false);

      await p.click("#settings-btn");
      await p.page.uncheck('#notebook-list input[value="~bus/diary"]');
      assert.equal(await holds(p), true, "a box changed and not sent");
      await p.click("#save-notebooks-btn");
      assert.equal(await holds(p), false);
    }));
});

describe("views", () => {
  const cases = [
    { stored: "conflicts-view", status: live, expected: "conflicts-view" },
    { stored: "settings-view", status: live, expected: "settings-view" },
    { stored: "status-view", status: live, expected: "status-view" },
    { stored: "kept-view", status: live, expected: "kept-view" },
    { stored: "no-such-view", status: live, expected: "status-view" },
    { stored: "conflicts-view", status: offline, expected: "settings-view" },
  ];
  for (const { stored, status, expected } of cases) {
    test(`stored view ${stored}, ${status.connected ? "connected" : "not connected"}: shows ${expected}`, () =>
      withPage(answers({ get_status: { value: status } }), async (p) => assert.deepEqual(await p.view(), [expected]), {
        lastView: stored,
      }));
  }

  test("the user's view survives polls and a reload; only a change of connection moves it", () =>
    withPage(answers({ get_status: { value: { ...live, conflicts: 1 } } }), async (p) => {
      assert.deepEqual(await p.view(), ["status-view"]);
      await p.click("#settings-btn");
      assert.equal(await p.shown("#back-btn"), true);
      await p.tick();
      await p.tick();
      assert.deepEqual(await p.view(), ["settings-view"]);
      await p.click("#back-btn");
      await p.click("#show-conflicts-btn");
      assert.deepEqual(await p.view(), ["conflicts-view"]);

      // A restart: the page waits in settings until the first status answer.
      await p.reload({ get_status: { hold: true } });
      assert.deepEqual(await p.view(), ["settings-view"]);
      await p.release("get_status", { value: { ...live, conflicts: 1 } });
      assert.deepEqual(await p.view(), ["conflicts-view"]);
      await p.click("#conflicts-back-btn");
      assert.deepEqual(await p.view(), ["status-view"]);

      // Later answers no longer restore; losing the connection goes to settings,
      // and a null ship keeps the name shown before.
      await p.answer("get_status", { value: { ...offline } });
      await p.tick();
      assert.deepEqual(await p.view(), ["settings-view"]);
      assert.equal(await p.shown("#back-btn"), false);
      assert.equal(await p.text("#ship-name"), "~zod");
      await p.click("#settings-btn");
      await p.tick();
      assert.deepEqual(await p.view(), ["settings-view"]);
    }));
});

describe("status", () => {
  // The program's one state in its own words (get_status's "sync"): the
  // header shows its header, its colour and its summary, and the line
  // under it what waits and why; never more than the program says.
  const sync = (state, header, detail = "", summary = header.toLowerCase()) => ({ state, header, summary, detail });
  const waitingLine = "2 changes waiting for 3 min \u00b7 retrying in 8 s: the ship answered 502 Bad Gateway";
  const cases = [
    { name: "in sync", connected: true, sync: sync("in_sync", "Connected", "", "in sync"), text: "Connected", dot: "rgb(76, 175, 130)" },
    {
      name: "syncing",
      connected: true,
      sync: sync("syncing", "Syncing 3 changes\u2026", "3 changes on the way"),
      text: "Syncing 3 changes\u2026",
      dot: "rgb(124, 106, 247)",
      line: "3 changes on the way",
    },
    {
      name: "retrying",
      connected: true,
      sync: sync("retrying", "Retrying\u2026", waitingLine),
      text: "Retrying\u2026",
      dot: "rgb(224, 176, 48)",
      line: waitingLine,
    },
    {
      name: "offline while connected",
      connected: true,
      sync: sync("offline", "Offline", "Not connected for 2 min \u00b7 retrying in 4 s: HTTP error"),
      text: "Offline",
      dot: "rgb(224, 92, 92)",
      line: "Not connected for 2 min \u00b7 retrying in 4 s: HTTP error",
    },
    {
      name: "needs you, retrying too",
      connected: true,
      sync: sync("needs_you", "Needs you", waitingLine, "needs you \u2014 1 conflict; retrying"),
      text: "Needs you",
      dot: "rgb(255, 152, 0)",
      line: waitingLine,
    },
    { name: "paused", connected: true, sync: sync("paused", "Paused"), text: "Paused", dot: "rgb(102, 102, 102)" },
    { name: "disconnected", connected: false, sync: sync("offline", "Disconnected"), text: "Disconnected", dot: "rgb(102, 102, 102)" },
    // An answer without the program's state: only what the page knows.
    { name: "connected, no state said", connected: true, sync: null, text: "Connected", dot: "rgb(102, 102, 102)" },
    { name: "an unknown state", connected: true, sync: sync("great", "All good"), text: "Connected", dot: "rgb(102, 102, 102)" },
  ];
  test("the header and the line under it show the program's state, colour and words", () =>
    withPage(answers({ get_status: { value: offline } }), async (p) => {
      for (const c of [...cases, ...cases.slice().reverse()]) {
        await p.answer("get_status", { value: { ...live, connected: c.connected, sync: c.sync } });
        await p.tick();
        assert.equal(await p.text("#status-text"), c.text, c.name);
        const dot = await p.page.$eval("#status-dot", (d) => ({
          colour: getComputedStyle(d).backgroundColor,
          title: d.title,
        }));
        assert.equal(dot.colour, c.dot, c.name);
        const known = c.sync && c.sync.state !== "great";
        assert.equal(dot.title, known ? c.sync.summary : "", c.name);
        assert.equal(await p.shown("#waiting"), c.line !== undefined, c.name);
        if (c.line !== undefined) assert.equal(await p.text("#waiting-text"), c.line, c.name);
        const infoHidden = await p.page.$eval("#ship-info", (e) => e.classList.contains("hidden"));
        assert.equal(infoHidden, !c.connected, c.name);
      }
    }));

  test("held deletions name their notes, say which way each answer goes, and ask before deleting", () =>
    withPage(answers({ get_status: { value: live } }), async (p) => {
      assert.equal(await p.shown("#held-list"), false);
      const paths = ["Work/Projects/Plan.md", "Work/Projects/Roadmap.md", "Work/A.md", "Work/B.md", "Work/C.md"];
      const held = [
        {
          flag: "~zod/work",
          notes: 14,
          here: { paths, count: 12 },
          ship: { paths: ["Work/Old.md"], count: 2 },
          before: { paths: [], count: 0 },
        },
        { flag: "~zod/home", notes: 3, here: { paths: [], count: 0 }, ship: { paths: ["Home/X.md"], count: 3 } },
        { flag: "~zod/old", notes: 1 }, // no names: an older program
        { flag: "~zod/solo", notes: 4, here: { paths: ["Solo/<b>.md"], count: 4 } },
      ];
      await p.answer("get_status", { value: { ...live, held } });
      await p.tick();
      assert.equal(await p.shown("#held-list"), true);
      const rows = () =>
        p.page.$$eval("#held-list .held", (items) =>
          items.map((row) => [...row.querySelectorAll(".held-text, .held-head, li, .held-question, button")].map(
            (e) => e.textContent,
          )),
        );
      assert.deepEqual(await rows(), [
        [
          "Holding 14 deletions in ~zod/work",
          "Removed here, not deleted on the ship yet:",
          ...paths,
          "\u2026 and 7 more",
          "Deleted on the ship, still here:",
          "Work/Old.md",
          "\u2026 and 1 more",
          "Delete on both sides",
          "Bring them all back",
        ],
        [
          "Holding 3 deletions in ~zod/home",
          "Deleted on the ship, still here:",
          "Home/X.md",
          "\u2026 and 2 more",
          "Delete here too",
          "Keep them, send them back to the ship",
        ],
        ["Holding 1 deletion in ~zod/old", "Delete on the ship", "Bring the notes back here"],
        [
          "Holding 4 deletions in ~zod/solo",
          "Removed here, not deleted on the ship yet:",
          "Solo/<b>.md",
          "\u2026 and 3 more",
          "Delete on the ship",
          "Bring the notes back here",
        ],
      ]);

      // A restore goes at once; a failure is told.
      await p.answer("decide_deletions", { error: "No deletions are held in ~zod/home" });
      await p.click('#held-list .held[data-flag="~zod/home"] .held-restore');
      assert.deepEqual(await p.calls("decide_deletions"), [{ flag: "~zod/home", choice: "restore" }]);
      assert.deepEqual((await p.activity())[0], [await p.now(), "Error: No deletions are held in ~zod/home"]);

      // Deleting asks once more, and the question outlasts a status poll.
      const solo = '#held-list .held[data-flag="~zod/solo"]';
      await p.click(`${solo} .held-confirm`);
      assert.equal(await p.text(`${solo} .held-question`), "Delete 4 notes on the ship for everyone?");
      await p.answer("get_status", { value: { ...live, held } });
      await p.tick();
      assert.equal(await p.text(`${solo} .held-question`), "Delete 4 notes on the ship for everyone?");
      await p.click(`${solo} .held-cancel`);
      assert.equal(await p.page.$(`${solo} .held-question`), null);
      assert.equal((await p.calls("decide_deletions")).length, 1, "Cancel sends nothing");

      await p.click('#held-list .held[data-flag="~zod/work"] .held-confirm');
      assert.equal(
        await p.text('#held-list .held[data-flag="~zod/work"] .held-question'),
        "Delete 12 notes on the ship for everyone, and 2 notes here?",
      );
      await p.click('#held-list .held[data-flag="~zod/home"] .held-confirm');
      assert.equal(
        await p.text('#held-list .held[data-flag="~zod/home"] .held-question'),
        "Delete 3 notes here too, as on the ship?",
      );
      assert.equal(await p.page.$('#held-list .held[data-flag="~zod/work"] .held-question'), null, "one question at a time");
      await p.answer("decide_deletions", { value: null });
      await p.click('#held-list .held[data-flag="~zod/home"] .held-delete');
      assert.deepEqual((await p.calls("decide_deletions"))[1], { flag: "~zod/home", choice: "confirm" });

      await p.answer("get_status", { value: { ...live, held: [] } });
      await p.tick();
      assert.equal(await p.shown("#held-list"), false);
    }));

  test("ship name, last sync and the conflict count come from the status", () =>
    withPage(answers({ get_status: { value: { ...live, conflicts: 3 } } }), async (p) => {
      assert.equal(await p.text("#ship-name"), "~zod");
      assert.equal(await p.text("#last-sync"), "Last sync: 14:00:00");
      assert.equal(await p.shown("#conflict-bar"), true);
      assert.equal((await p.text("#conflict-bar .conflict-head")).replace(/\s+/g, " ").trim(), "3 conflict(s) View");
      // The bar says what a conflict copy is and what to do with it.
      assert.equal(
        (await p.text("#conflict-help")).replace(/\s+/g, " ").trim(),
        "A note changed here and on the ship at the same time. The note now holds the ship's text; " +
          "yours is kept beside it in a copy ending in .conflict.md, which also goes to the ship as a note. " +
          "Compare the two, keep what you want in the note, then delete the copy."
      );
      assert.equal(await p.shown("#conflict-help"), true);

      await p.answer("get_status", { value: { ...live, ship: null, last_sync: null, conflicts: 0 } });
      await p.tick();
      assert.equal(await p.text("#ship-name"), "~zod");
      assert.equal(await p.text("#last-sync"), "Last sync: 14:00:00");
      assert.equal(await p.shown("#conflict-bar"), false);
    }));
});

describe("activity", () => {
  const at = (h, m, sec) => Date.UTC(2026, 11, 16, h, m, sec) / 1000;

  test("each line shows the time it happened, the same on every load and after a reload", () =>
    withPage(answers(), async (p) => {
      assert.equal(await p.text("#activity-log"), "No sync activity yet");
      await p.emit("sync-activity", { time: at(14, 1, 5), line: "\u2193 Updated Plan" });
      assert.deepEqual(await p.activity(), [["14:01:05", "\u2193 Updated Plan"]]);

      const entries = [
        { time: at(9, 23, 2), line: "Sync started" },
        { time: at(14, 1, 5), line: "\u2193 Updated Plan" },
      ];
      const expected = [
        ["14:01:05", "\u2193 Updated Plan"],
        ["9:23:02", "Sync started"],
      ];
      await p.answer("get_activity", { value: entries });
      await p.tick();
      assert.deepEqual(await p.activity(), expected);
      await p.tick(60_000);
      assert.deepEqual(await p.activity(), expected, "a minute later, the same times");

      await p.reload({ get_activity: { value: entries } });
      assert.deepEqual(await p.activity(), expected);
    }));

  test("times follow the user's locale, in the same format as the last sync; other days show the date", () =>
    withPage(
      answers({
        get_status: { value: { ...live, last_sync: at(9, 23, 2) } },
        get_activity: {
          value: [
            { time: at(9, 23, 2) - 86400, line: "Reconnected" },
            { time: at(9, 23, 2), line: "Sync started" },
          ],
        },
      }),
      async (p) => {
        assert.equal(await p.text("#last-sync"), "Last sync: 9:23:02 AM");
        assert.deepEqual(await p.activity(), [
          ["9:23:02 AM", "Sync started"],
          ["Dec 15 9:23:02 AM", "Reconnected"],
        ]);
      },
      { locale: "en-US" }
    ));

  test("pushed lines keep the newest 20; a load replaces them with the program's whole list", () =>
    withPage(answers(), async (p) => {
      for (let i = 1; i <= 21; i++) await p.emit("sync-activity", { time: at(14, 0, i), line: `\u2193 Updated note ${i}` });
      const shown = await p.activity();
      assert.equal(shown.length, 20);
      assert.deepEqual(shown[0], ["14:00:21", "\u2193 Updated note 21"]);
      assert.deepEqual(shown[19], ["14:00:02", "\u2193 Updated note 2"]);

      // An empty answer or a failure leaves the list alone.
      await p.tick();
      await p.answer("get_activity", { error: "poisoned lock: another task failed inside" });
      await p.tick();
      assert.equal((await p.activity()).length, 20);

      const lines = Array.from({ length: 50 }, (_, i) => ({ time: at(13, 0, i), line: `line ${i + 1}` }));
      await p.answer("get_activity", { value: lines });
      await p.tick();
      const loaded = await p.activity();
      assert.equal(loaded.length, 50);
      assert.deepEqual(loaded[0], ["13:00:49", "line 50"]);
      assert.deepEqual(loaded[49], ["13:00:00", "line 1"]);
    }));
});

describe("conflicts", () => {
  test("the conflicts view lists the program's paths and opens the one clicked", () =>
    withPage(
      answers({
        get_status: { value: { ...live, conflicts: 2 } },
        get_conflicts: { value: ["work/Plan.conflict.md", "work/sub dir/Ideas.conflict.md"] },
      }),
      async (p) => {
        await p.click("#show-conflicts-btn");
        assert.deepEqual(await p.view(), ["conflicts-view"]);
        const paths = () => p.page.$$eval("#conflict-list li", (items) => items.map((i) => i.textContent));
        assert.deepEqual(await paths(), ["work/Plan.conflict.md", "work/sub dir/Ideas.conflict.md"]);

        await p.click("#conflict-list li:nth-child(2) button");
        assert.deepEqual(await p.calls("open_path"), [{ path: "work/sub dir/Ideas.conflict.md" }]);
        await p.answer("open_path", { error: "No application opens this file" });
        await p.click("#conflict-list li:nth-child(1) button");
        assert.deepEqual((await p.activity())[0], [
          await p.now(),
          "Could not open work/Plan.conflict.md: No application opens this file",
        ]);

        // Resolved meanwhile: the next poll empties the list and hides the bar.
        await p.answer("get_status", { value: { ...live, conflicts: 0 } });
        await p.answer("get_conflicts", { value: [] });
        await p.tick();
        assert.deepEqual(await paths(), ["No conflicts"]);
        assert.equal(await p.shown("#conflict-bar"), false);
      }
    ));
});

describe("earlier texts", () => {
  const at = (h, m, sec) => Date.UTC(2026, 11, 16, h, m, sec) / 1000;
  const kept = [
    {
      id: 42,
      time: at(14, 2, 10),
      path: "Work/Plan.md",
      title: "Plan",
      what: "replaced by the ship's text",
      deleted: false,
      size: 120,
    },
    {
      id: 17,
      time: at(9, 5, 0) - 86400,
      path: "Work/<b>Old</b>.md",
      title: "<b>Old</b>",
      what: "deleted on the ship",
      deleted: true,
      size: 8,
    },
  ];
  const rows = (p) =>
    p.page.$$eval("#kept-list li", (items) =>
      items.map((i) =>
        i.classList.contains("placeholder")
          ? i.textContent
          : [".time", ".path", ".what", ".restore-btn"].map((s) => i.querySelector(s).textContent)
      )
    );

  test("Earlier texts lists the kept texts newest first; Restore sends the id and shows the answer or the error", () =>
    withPage(
      answers({
        get_status: { value: live },
        get_kept: { value: kept },
        restore_kept: { value: "Restored Old as Work/<b>Old</b>.md; it syncs as a new note" },
      }),
      async (p) => {
        await p.click("#show-kept-btn");
        assert.deepEqual(await p.view(), ["kept-view"]);
        assert.deepEqual(await rows(p), [
          ["14:02:10", "Work/Plan.md", "replaced by the ship's text", "Restore"],
          ["15 Dec 9:05:00", "Work/<b>Old</b>.md", "deleted on the ship", "Restore"],
        ]);
        assert.equal(await p.page.$$eval("#kept-list b", (e) => e.length), 0);

        await p.click("#kept-list li:nth-child(2) .restore-btn");
        assert.deepEqual(await p.calls("restore_kept"), [{ id: 17 }]);
        assert.equal(await p.text("#kept-result"), "Restored Old as Work/<b>Old</b>.md; it syncs as a new note");
        assert.equal(await p.shown("#kept-error"), false);
        // The list is asked again: the restore kept what the file held.
        assert.equal((await p.calls("get_kept")).length, 2);

        await p.answer("restore_kept", { error: "The text of version 42 is no longer kept" });
        await p.click("#kept-list li:nth-child(1) .restore-btn");
        assert.deepEqual((await p.calls("restore_kept")).at(-1), { id: 42 });
        assert.equal(await p.text("#kept-error"), "Restore failed: The text of version 42 is no longer kept");
        assert.equal(await p.shown("#kept-result"), false);

        // Leaving and coming back clears the old answer.
        await p.click("#kept-back-btn");
        assert.deepEqual(await p.view(), ["status-view"]);
        await p.click("#show-kept-btn");
        assert.equal(await p.shown("#kept-error"), false);
      }
    ));

  test("one restore at a time; an empty store and a list that cannot be read are said in words", () =>
    withPage(
      answers({ get_status: { value: live }, get_kept: { value: kept }, restore_kept: { hold: true } }),
      async (p) => {
        await p.click("#show-kept-btn");
        await p.click("#kept-list li:nth-child(1) .restore-btn");
        const disabled = () => p.page.$$eval("#kept-list .restore-btn", (b) => b.map((x) => x.disabled));
        assert.deepEqual(await disabled(), [true, true]);
        await p.page.$eval("#kept-list li:nth-child(2) .restore-btn", (b) => b.click());
        assert.equal((await p.calls("restore_kept")).length, 1);
        await p.release("restore_kept", { value: "Restored Work/Plan.md to version 42" });
        assert.deepEqual(await disabled(), [false, false]);

        await p.answer("get_kept", { value: [] });
        await p.click("#kept-back-btn");
        await p.click("#show-kept-btn");
        assert.deepEqual(await rows(p), ["No texts are kept yet"]);

        await p.answer("get_kept", { error: "/home/me/Notes/.tandrel/versions.db: database disk image is malformed" });
        await p.click("#kept-back-btn");
        await p.click("#show-kept-btn");
        assert.equal(
          await p.text("#kept-error"),
          "The kept texts could not be listed: /home/me/Notes/.tandrel/versions.db: database disk image is malformed"
        );
        assert.deepEqual(await rows(p), []);
      }
    ));
});

describe("look", () => {
  const looks = [
    {
      scheme: "dark",
      panel: "rgb(26, 26, 26)",
      text: "rgb(232, 232, 232)",
      field: "rgb(15, 15, 15)",
      thumb: "rgb(58, 58, 58)",
    },
    {
      scheme: "light",
      panel: "rgb(246, 246, 247)",
      text: "rgb(29, 29, 31)",
      field: "rgb(255, 255, 255)",
      thumb: "rgb(196, 196, 200)",
    },
  ];
  // The engine's own preference (emulated here), and the program's word on
  // the root, which wins where the engine does not know the desktop's.
  const cases = [
    { media: "dark", told: null, look: looks[0] },
    { media: "light", told: null, look: looks[1] },
    { media: "light", told: "dark", look: looks[0] },
    { media: "dark", told: "light", look: looks[1] },
  ];
  for (const { media, told, look } of cases) {
    const by = told ? `the program saying ${told} (the engine: ${media})` : `the engine preferring ${media}`;
    test(`with ${by}: the ${look.scheme} panel, fields and scrollbars`, () =>
      withPage(
        answers(),
        async (p) => {
          if (told) await p.page.evaluate((c) => document.documentElement.classList.add(c), told);
          const seen = await p.page.evaluate(() => {
            const style = (id, pseudo) => getComputedStyle(document.getElementById(id), pseudo);
            return {
              scheme: getComputedStyle(document.documentElement).colorScheme,
              panel: style("panel").backgroundColor,
              text: style("status-text").color,
              field: style("ship-url").backgroundColor,
              thumb: getComputedStyle(document.body, "::-webkit-scrollbar-thumb").backgroundColor,
            };
          });
          assert.deepEqual(seen, look);
        },
        { colorScheme: media }
      ));
  }

  test("dark scrollbars; square corners when the program says no compositor runs", () =>
    withPage(answers(), async (p) => {
      const look = () =>
        p.page.evaluate(() => ({
          scheme: getComputedStyle(document.documentElement).colorScheme,
          thumb: getComputedStyle(document.body, "::-webkit-scrollbar-thumb").backgroundColor,
          radius: getComputedStyle(document.getElementById("panel")).borderTopLeftRadius,
        }));
      assert.deepEqual(await look(), { scheme: "dark", thumb: "rgb(58, 58, 58)", radius: "12px" });
      // What the desktop shell runs when it finds no compositor.
      await p.page.evaluate(() => document.documentElement.classList.add("square"));
      assert.equal((await look()).radius, "0px");
    }));
});

describe("layout at 320 x 480", () => {
  // What a user must reach that lies outside the content area as it stands
  // (so only a scroll would show it), and whether the content area scrolls.
  // Rows inside the notebook list count as reached when the list itself is
  // in view: the list scrolls on its own.
  const outOfSight = (p) =>
    p.page.evaluate(() => {
      const area = document.getElementById("content").getBoundingClientRect();
      const outside = (r, box) => r.top < box.top || r.bottom > box.bottom || r.left < box.left || r.right > box.right;
      const out = [];
      for (const e of document.querySelectorAll("#content button, #content input, #content .notebook, #notebook-list")) {
        if (!e.checkVisibility() || (e.closest("#notebook-list") && e.id !== "notebook-list")) continue;
        if (outside(e.getBoundingClientRect(), area)) out.push(e.id || e.textContent.trim());
      }
      const whole = { top: 0, left: 0, bottom: innerHeight, right: innerWidth };
      if (outside(document.getElementById("quit-btn").getBoundingClientRect(), whole)) out.push("quit-btn");
      const content = document.getElementById("content");
      return { out, scrolls: content.scrollHeight > content.clientHeight };
    });
  const many = Array.from({ length: 30 }, (_, i) => ({ flag: `~zod/book-${i}`, title: `Book ${i}`, host: "~zod" }));
  const firstConnect = (list) =>
    answers({
      get_config: { value: { ...storedConfig, selected_notebooks: [] } },
      get_notebooks: { value: list },
      get_start_at_login: { value: true },
    });

  for (const [what, list] of [
    ["three notebooks", notebooks],
    ["thirty notebooks", many],
  ]) {
    test(`the first connect's picker with ${what}: its button and Start at login in sight, no scrolling`, () =>
      withPage(firstConnect(list), async (p) => {
        await p.click("#connect-btn");
        assert.equal(await p.shown("#save-notebooks-btn"), true);
        assert.equal(await p.shown("#start-at-login"), true);
        assert.deepEqual(await outOfSight(p), { out: [], scrolls: false });
        const list = await p.page.$eval("#notebook-list", (e) => ({
          height: e.clientHeight,
          scrolls: e.scrollHeight > e.clientHeight,
        }));
        assert.ok(list.height >= 44, `the list keeps two rows (${list.height} px)`);
        assert.equal(list.scrolls, what === "thirty notebooks");
      }));
  }

  test("disconnected with a long reason beside Connect, and the status with its bars: all in sight", () =>
    withPage(
      answers({
        get_start_at_login: { value: true },
        connect: { error: "Urbit error: Authentication failed: 400 Bad Request. ".repeat(3) },
      }),
      async (p) => {
        await p.click("#connect-btn");
        assert.equal(await p.shown("#connect-error"), true);
        assert.deepEqual(await outOfSight(p), { out: [], scrolls: false });

        await p.answer("connect", { value: null });
        await p.answer("get_status", {
          value: { ...live, conflicts: 2, waiting: { changes: 1, reason: "the ship did not answer", retry_at: 0 } },
        });
        await connectFromPage(p);
        await p.tick();
        assert.equal(await p.shown("#conflict-bar"), true);
        assert.deepEqual((await outOfSight(p)).out, []);
      }
    ));
});

describe("polling", () => {
  test("no new poll is sent while the previous one is unanswered", () =>
    withPage(
      answers({ get_status: { hold: true }, get_activity: { hold: true }, get_conflicts: { hold: true } }),
      async (p) => {
        const count = async () => [
          (await p.calls("get_status")).length,
          (await p.calls("get_activity")).length,
        ];
        assert.deepEqual(await count(), [1, 1]);
        for (let i = 0; i < 4; i++) await p.tick();
        assert.deepEqual(await count(), [1, 1]);

        await p.release("get_status", { value: { ...live, conflicts: 1 } });
        await p.release("get_activity", { value: ["x"] });
        await p.tick();
        assert.deepEqual(await count(), [2, 2]);

        // The conflicts list, refreshed with each poll while shown, likewise.
        await p.click("#show-conflicts-btn");
        await p.release("get_status", { value: { ...live, conflicts: 1 } });
        await p.release("get_activity", { value: ["x"] });
        await p.tick();
        await p.release("get_status", { value: { ...live, conflicts: 1 } });
        await p.release("get_activity", { value: ["x"] });
        await p.tick();
        assert.equal((await p.calls("get_conflicts")).length, 1);
        assert.deepEqual(await count(), [4, 4]);
      }
    ));
});

describe("texts from the program", () => {
  test("markup in titles, hosts, ship names, errors, activity and paths is shown literally", () =>
    withPage(
      answers({
        connect: { error: '<img src=x onerror="window.injected=1">refused' },
        get_notebooks: {
          value: [{ flag: "~zod/<b>x</b>", title: "<b>Plans</b> & <i>ideas</i>", host: "<em>~zod</em>" }],
        },
        get_status: { value: { ...live, connected: false, ship: "<u>~zod</u>", conflicts: 1 } },
        get_conflicts: { value: ["<script>window.injected=2</script>.conflict.md"] },
      }),
      async (p) => {
        await p.click("#connect-btn");
        await p.emit("sync-activity", { time: 0, line: "\u2193 Updated <img src=y onerror=\"window.injected=3\">" });
        await p.answer("connect", { value: null });
        await p.click("#connect-btn");
        await p.answer("get_status", { value: { ...live, ship: "<u>~zod</u>", conflicts: 1 } });
        await p.tick();
        await p.click("#show-conflicts-btn");

        assert.equal(await p.text("#ship-name"), "<u>~zod</u>");
        assert.deepEqual((await p.activity()).map(([, m]) => m), [
          "\u2193 Updated <img src=y onerror=\"window.injected=3\">",
          'Connection failed: <img src=x onerror="window.injected=1">refused',
        ]);
        assert.equal(await p.text("#notebook-list .title"), "<b>Plans</b> & <i>ideas</i>");
        assert.equal(await p.text("#notebook-list .host"), "<em>~zod</em>");
        assert.equal(await p.page.getAttribute("#notebook-list input", "value"), "~zod/<b>x</b>");
        assert.equal(await p.text("#conflict-list li"), "<script>window.injected=2</script>.conflict.md");

        const made = await p.page.$$eval("#panel img, #panel b, #panel i, #panel em, #panel u, #panel script", (e) => e.length);
        assert.equal(made, 0);
        assert.equal(await p.page.evaluate(() => window.injected), undefined);
      }
    ));
});

describe("bridge.js", () => {
  test("matches answers to their calls in any order, rejects with the error's text, decodes events", () =>
    withPage(
      answers({ get_notebooks: { hold: true }, get_conflicts: { hold: true }, connect: { error: "Login refused" } }),
      async (p) => {
        await p.page.evaluate(() => {
          window.first = window.bridge.invoke("get_notebooks");
          window.second = window.bridge.invoke("get_conflicts", { unused: "\u2190 \"quoted\"" });
        });
        await p.release("get_conflicts", { value: ["a.conflict.md"] });
        await p.release("get_notebooks", { value: [{ flag: "~zod/x", title: "X", host: "~zod" }] });
        assert.deepEqual(await p.page.evaluate(() => Promise.all([window.first, window.second])), [
          [{ flag: "~zod/x", title: "X", host: "~zod" }],
          ["a.conflict.md"],
        ]);
        assert.deepEqual((await p.calls("get_conflicts"))[0], { unused: "\u2190 \"quoted\"" });
        assert.equal(await p.page.evaluate(() => window.bridge.invoke("connect").catch((e) => e)), "Login refused");

        await p.emit("sync-activity", { time: Date.UTC(2026, 11, 16, 14, 3, 7) / 1000, line: '\u2193 Updated "Plan" \\ done' });
        assert.deepEqual((await p.activity())[0], ["14:03:07", '\u2193 Updated "Plan" \\ done']);
      },
      { channel: true }
    ));
});
