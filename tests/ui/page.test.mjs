// The popover page's behaviour in Chromium, against a stubbed bridge.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage } from "./harness.mjs";

const offline = { connected: false, ship: null, url: null, last_sync: null, conflicts: 0, state: "offline" };
const live = {
  connected: true,
  ship: "~zod",
  url: "http://localhost:8080",
  last_sync: Date.UTC(2026, 11, 16, 14, 0, 0) / 1000,
  conflicts: 0,
  state: "live",
};
const storedConfig = {
  ship_url: "http://localhost:8080",
  access_code: "lidlut-tabwed-pillex-ridrup",
  sync_dir: "/home/me/Notes",
  selected_notebooks: ["~zod/work"],
  sync_on_launch: false,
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

async function connectFromPage(p) {
  await p.click("#connect-btn");
  assert.deepEqual(await p.view(), ["status-view"]);
}

describe("connecting", () => {
  for (const channel of [false, true]) {
    const through = channel ? "through bridge.js" : "stubbed bridge";
    test(`Connect saves the form with the stored selection, connects, then lists the notebooks (${through})`, () =>
      withPage(answers({ connect: { hold: true }, pick_folder: { value: "/tmp/Picked <Notes>" } }), async (p) => {
        assert.deepEqual(await p.view(), ["settings-view"]);
        assert.equal(await p.page.inputValue("#ship-url"), storedConfig.ship_url);
        assert.equal(await p.page.inputValue("#access-code"), storedConfig.access_code);
        assert.equal(await p.page.inputValue("#sync-dir"), storedConfig.sync_dir);

        await p.page.fill("#ship-url", "http://127.0.0.1:9000");
        await p.page.fill("#access-code", "new-code");
        await p.click("#pick-dir-btn");
        assert.equal(await p.page.inputValue("#sync-dir"), "/tmp/Picked <Notes>");
        assert.deepEqual(await p.calls("save_config"), [], "choosing a directory saves nothing");

        await p.click("#connect-btn");
        assert.equal(await p.text("#connect-btn"), "Connecting...");
        assert.equal(await p.page.isDisabled("#connect-btn"), true);
        assert.deepEqual(await p.calls("save_config"), [
          {
            config: {
              ship_url: "http://127.0.0.1:9000",
              access_code: "new-code",
              sync_dir: "/tmp/Picked <Notes>",
              selected_notebooks: ["~zod/work"],
              sync_on_launch: true,
            },
          },
        ]);

        // A poll answering "not connected" meanwhile must not offer Connect again.
        await p.tick();
        assert.equal(await p.text("#connect-btn"), "Connecting...");
        assert.equal(await p.page.isDisabled("#connect-btn"), true);
        assert.equal((await p.calls("connect")).length, 1);

        await p.release("connect", { value: null });
        assert.deepEqual(await p.view(), ["status-view"]);
        assert.equal(await p.text("#status-text"), "Connected");
        assert.equal(await p.shown("#ship-info"), true);
        assert.equal((await p.calls("get_notebooks")).length, 1);

        await p.click("#settings-btn");
        assert.deepEqual(await p.view(), ["settings-view"]);
        assert.equal(await p.shown("#notebook-select"), true);
        assert.equal(await p.shown("#back-btn"), true);
        assert.equal(await p.shown("#connect-btn"), false);
        assert.equal(await p.shown("#disconnect-btn"), true);
        const rows = await p.page.$$eval("#notebook-list .notebook", (rows) =>
          rows.map((r) => {
            const box = r.querySelector("input[type=checkbox]");
            return [box.value, box.checked, r.querySelector(".title").textContent, r.querySelector(".host").textContent];
          })
        );
        assert.deepEqual(rows, [
          ["~zod/work", true, "Work", "~zod"],
          ["~nec/recipes", true, "Recipes", "~nec"],
          ["~bus/diary", true, "Diary", "~bus"],
        ]);
      }, { channel }));
  }

  for (const failing of ["save_config", "connect"]) {
    test(`a failing ${failing} is reported and Connect is usable again`, () =>
      withPage(answers({ [failing]: { error: "Login refused: 403 Forbidden" } }), async (p) => {
        await p.click("#connect-btn");
        assert.deepEqual(await p.activity(), [["14:04", "Connection failed: Login refused: 403 Forbidden"]]);
        assert.equal(await p.text("#connect-btn"), "Connect");
        assert.equal(await p.page.isDisabled("#connect-btn"), false);
        assert.deepEqual(await p.view(), ["settings-view"]);
        assert.equal(await p.text("#status-text"), "Disconnected");
        assert.deepEqual(await p.calls("get_notebooks"), []);
        assert.equal((await p.calls("connect")).length, failing === "connect" ? 1 : 0);
      }));
  }

  test("a failing get_config while saving sends an empty selection", () =>
    withPage(answers({ get_config: { error: "boom" } }), async (p) => {
      await p.click("#connect-btn");
      assert.deepEqual(await p.calls("save_config"), [
        { config: { ship_url: "", access_code: "", sync_dir: "", selected_notebooks: [], sync_on_launch: true } },
      ]);
      assert.deepEqual(await p.view(), ["status-view"]);
    }));
});

describe("notebooks", () => {
  test("Start Sync sends the checked flags in list order and reports the outcome", () =>
    withPage(answers({ select_notebooks: { hold: true } }), async (p) => {
      await connectFromPage(p);
      await p.click("#settings-btn");
      await p.page.uncheck('#notebook-list input[value="~nec/recipes"]');

      await p.click("#save-notebooks-btn");
      assert.equal(await p.text("#save-notebooks-btn"), "Syncing...");
      assert.equal(await p.page.isDisabled("#save-notebooks-btn"), true);
      assert.deepEqual(await p.calls("select_notebooks"), [{ flags: ["~zod/work", "~bus/diary"] }]);

      await p.release("select_notebooks", { value: null });
      assert.deepEqual((await p.activity())[0], ["14:04", "Sync started for 2 notebook(s)"]);
      assert.deepEqual(await p.view(), ["status-view"]);
      assert.equal(await p.text("#save-notebooks-btn"), "Start Sync");
      assert.equal(await p.page.isDisabled("#save-notebooks-btn"), false);

      await p.click("#settings-btn");
      await p.click("#save-notebooks-btn");
      await p.release("select_notebooks", { error: "Notebook not found: ~bus/diary" });
      assert.deepEqual((await p.activity())[0], ["14:04", "Sync failed: Notebook not found: ~bus/diary"]);
      assert.deepEqual(await p.view(), ["settings-view"]);
      assert.equal(await p.text("#save-notebooks-btn"), "Start Sync");
      assert.equal(await p.page.isDisabled("#save-notebooks-btn"), false);
    }));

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

describe("views", () => {
  const cases = [
    { stored: "conflicts-view", status: live, expected: "conflicts-view" },
    { stored: "settings-view", status: live, expected: "settings-view" },
    { stored: "status-view", status: live, expected: "status-view" },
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
  const cases = [
    { state: "live", connected: true, text: "Connected", dot: "rgb(76, 175, 130)" },
    { state: "reconnecting", connected: true, text: "Reconnecting\u2026", dot: "rgb(255, 152, 0)" },
    { state: "offline", connected: false, text: "Disconnected", dot: "rgb(102, 102, 102)" },
    { state: "login_refused", connected: false, text: "Disconnected", dot: "rgb(102, 102, 102)" },
  ];
  test("the status text and dot follow each poll's connection and link state", () =>
    withPage(answers({ get_status: { value: offline } }), async (p) => {
      for (const { state, connected, text, dot } of [...cases, ...cases.slice().reverse()]) {
        await p.answer("get_status", { value: { ...live, connected, state } });
        await p.tick();
        assert.equal(await p.text("#status-text"), text, state);
        const colour = await p.page.$eval("#status-dot", (d) => getComputedStyle(d).backgroundColor);
        assert.equal(colour, dot, state);
        const infoHidden = await p.page.$eval("#ship-info", (e) => e.classList.contains("hidden"));
        assert.equal(infoHidden, !connected, state);
      }
    }));

  test("what waits for the ship is shown with its reason, and goes once nothing waits", () =>
    withPage(answers({ get_status: { value: live } }), async (p) => {
      assert.equal(await p.shown("#waiting"), false);
      const retry_at = Math.floor(Date.UTC(2026, 11, 16, 14, 4, 58) / 1000);
      const waiting = { changes: 2, reason: "the ship did not answer", retry_at };
      await p.answer("get_status", { value: { ...live, waiting } });
      await p.tick();
      assert.equal(await p.shown("#waiting"), true);
      assert.equal(
        await p.text("#waiting-text"),
        "2 changes waiting \u00b7 retrying in 3 s: the ship did not answer",
      );
      await p.answer("get_status", { value: { ...live, waiting: null } });
      await p.tick();
      assert.equal(await p.shown("#waiting"), false);
    }));

  test("held deletions are shown per notebook, and each answer goes to the program once", () =>
    withPage(answers({ get_status: { value: live } }), async (p) => {
      assert.equal(await p.shown("#held-list"), false);
      const held = [
        { flag: "~zod/work", notes: 60 },
        { flag: "~zod/home", notes: 1 },
      ];
      await p.answer("get_status", { value: { ...live, held } });
      await p.tick();
      assert.equal(await p.shown("#held-list"), true);
      const rows = () =>
        p.page.$$eval("#held-list .held", (items) =>
          items.map((i) => i.textContent.replace(/\s+/g, " ").trim())
        );
      assert.deepEqual(await rows(), [
        "Holding 60 deletions in ~zod/workDelete on the shipRestore here",
        "Holding 1 deletion in ~zod/homeDelete on the shipRestore here",
      ]);

      await p.answer("decide_deletions", { error: "No deletions are held in ~zod/home" });
      await p.click("#held-list .held:nth-child(2) .held-restore");
      assert.deepEqual(await p.calls("decide_deletions"), [{ flag: "~zod/home", choice: "restore" }]);
      assert.deepEqual((await p.activity())[0], ["14:04", "Error: No deletions are held in ~zod/home"]);
      await p.answer("decide_deletions", { value: null });
      await p.click("#held-list .held:nth-child(1) .held-confirm");
      assert.deepEqual((await p.calls("decide_deletions"))[1], { flag: "~zod/work", choice: "confirm" });

      await p.answer("get_status", { value: { ...live, held: [] } });
      await p.tick();
      assert.equal(await p.shown("#held-list"), false);
    }));

  test("ship name, last sync and the conflict count come from the status", () =>
    withPage(answers({ get_status: { value: { ...live, conflicts: 3 } } }), async (p) => {
      assert.equal(await p.text("#ship-name"), "~zod");
      assert.equal(await p.text("#last-sync"), "Last sync: 14:00:00");
      assert.equal(await p.shown("#conflict-bar"), true);
      assert.equal((await p.text("#conflict-bar")).replace(/\s+/g, " ").trim(), "3 conflict(s) View");

      await p.answer("get_status", { value: { ...live, ship: null, last_sync: null, conflicts: 0 } });
      await p.tick();
      assert.equal(await p.text("#ship-name"), "~zod");
      assert.equal(await p.text("#last-sync"), "Last sync: 14:00:00");
      assert.equal(await p.shown("#conflict-bar"), false);
    }));
});

describe("activity", () => {
  test("pushed lines keep the newest 20; a load replaces them with the program's whole list", () =>
    withPage(answers(), async (p) => {
      assert.equal(await p.text("#activity-log"), "No sync activity yet");
      for (let i = 1; i <= 21; i++) await p.emit("sync-activity", `\u2193 Updated note ${i}`);
      const shown = await p.activity();
      assert.equal(shown.length, 20);
      assert.deepEqual(shown[0], ["14:04", "\u2193 Updated note 21"]);
      assert.deepEqual(shown[19], ["14:04", "\u2193 Updated note 2"]);

      // An empty answer or a failure leaves the list alone.
      await p.tick();
      await p.answer("get_activity", { error: "poisoned lock: another task failed inside" });
      await p.tick();
      assert.equal((await p.activity()).length, 20);

      // At 14:05:00 the next load replaces everything, newest first, stamped now.
      const lines = Array.from({ length: 50 }, (_, i) => `line ${i + 1}`);
      await p.answer("get_activity", { value: lines });
      await p.tick();
      const loaded = await p.activity();
      assert.equal(loaded.length, 50);
      assert.deepEqual(loaded[0], ["14:05", "line 50"]);
      assert.deepEqual(loaded[49], ["14:05", "line 1"]);
      assert.ok(loaded.every(([time]) => time === "14:05"));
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
          "14:04",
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
        await p.emit("sync-activity", "\u2193 Updated <img src=y onerror=\"window.injected=3\">");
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

        await p.emit("sync-activity", '\u2193 Updated "Plan" \\ done');
        assert.deepEqual((await p.activity())[0], ["14:04", '\u2193 Updated "Plan" \\ done']);
      },
      { channel: true }
    ));
});
