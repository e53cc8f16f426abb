// Drives the real popover page inside the running program through the web
// engine's remote-debugging port.
//   node drive.mjs connect CDP_URL SHIP_URL CODE CONFIGURED_DIR NOTES_DIR
//                       fill the settings (NOTES_DIR through the folder picker), Connect
//                       with a wrong code, then the right one, Start Sync from the picker shown
//   node drive.mjs login CDP_URL on|off                    set "Start at login" in the settings
//   node drive.mjs type CDP_URL FLAG             uncheck FLAG in the notebook picker, unsaved
//   node drive.mjs untype CDP_URL FLAG           find FLAG still unchecked, check it and save
//   node drive.mjs reopened CDP_URL RELEASED_MS SHIP_URL LINE
//                       the page made again after RELEASED_MS (epoch ms) shows the current
//                       state: connected, the conflict, LINE in the activity, the settings
//   node drive.mjs kept CDP_URL CODE   after a restart: connected by itself, the code field
//                       empty and "Kept in the desktop keyring" (CODE nowhere in the page);
//                       Disconnect, then Connect with the field left empty
//   node drive.mjs locked CDP_URL                          the locked keyring told beside Connect
//   node drive.mjs settings CDP_URL    the settings view shown, with the picker of the
//                       notebooks being synced and "Save selection"
//   node drive.mjs scheme CDP_URL light|dark     the page's look is that scheme's
//   node drive.mjs quit CDP_URL                            click Quit
//   node drive.mjs figures CDP_URL CLICKED_MS              print when the page loaded and painted
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
// playwright-core comes with the page tests (tests/ui, pinned by their lock file).
const require = createRequire(path.resolve(here, "../ui/package.json"));
const { chromium } = require("playwright-core");

const [step, cdpUrl, ...rest] = process.argv.slice(2);
const patience = 60_000;

function fail(message) {
  console.error(`drive: ${message}`);
  process.exit(1);
}

// Qt WebEngine's DevTools server lacks a few browser-level methods Playwright
// calls while attaching (download behaviour, browser contexts). This relay
// passes everything through and turns refusals of those into empty answers.
const tolerated = new Set(["Browser.setDownloadBehavior"]);

async function relay(httpUrl) {
  const { ws: WebSocket, wsServer: WebSocketServer } = require("playwright-core/lib/utilsBundle");
  const version = await (await fetch(`${httpUrl}/json/version`)).json();
  const server = new WebSocketServer({ host: "127.0.0.1", port: 0 });
  await new Promise((resolve) => server.on("listening", resolve));
  server.on("connection", (client) => {
    const upstream = new WebSocket(version.webSocketDebuggerUrl, { perMessageDeflate: false });
    const methods = new Map(); // request id -> method
    const early = [];
    upstream.on("open", () => early.splice(0).forEach((m) => upstream.send(m)));
    client.on("message", (data) => {
      const text = data.toString();
      const message = JSON.parse(text);
      if (message.id !== undefined) methods.set(`${message.sessionId}:${message.id}`, message.method);
      if (upstream.readyState === WebSocket.OPEN) upstream.send(text);
      else early.push(text);
    });
    upstream.on("message", (data) => {
      const message = JSON.parse(data.toString());
      if (message.id !== undefined) {
        const key = `${message.sessionId}:${message.id}`;
        const method = methods.get(key);
        methods.delete(key);
        if (message.error && tolerated.has(method)) {
          if (process.env.DRIVE_DEBUG) console.error(`drive: ${method} refused: ${message.error.message}`);
          delete message.error;
          message.result = {};
        }
      }
      client.send(JSON.stringify(message));
    });
    upstream.on("close", () => client.close());
    client.on("close", () => upstream.close());
  });
  return `ws://127.0.0.1:${server.address().port}/`;
}

// The engine's Chromium predates Element.checkVisibility, which Playwright's
// actionability checks call in every script world of the page; given here
// (an element is visible unless it or an ancestor is not displayed).
const checkVisibility = `if (!Element.prototype.checkVisibility) {
  Element.prototype.checkVisibility = function () {
    for (let e = this; e; e = e.parentElement) {
      if (getComputedStyle(e).display === "none") return false;
    }
    return true;
  };
}`;

async function completeWorlds(page) {
  await page.locator("body").count(); // makes Playwright create its own world
  const session = await page.context().newCDPSession(page);
  const done = [];
  session.on("Runtime.executionContextCreated", ({ context }) => {
    done.push(
      session
        .send("Runtime.evaluate", { expression: checkVisibility, contextId: context.id })
        .catch(() => {})
    );
  });
  await session.send("Runtime.enable"); // announces the worlds that exist
  await Promise.all(done);
}

async function popoverPage() {
  const browser = await chromium.connectOverCDP(await relay(cdpUrl), { timeout: patience });
  const until = Date.now() + patience;
  while (Date.now() < until) {
    for (const context of browser.contexts()) {
      for (const page of context.pages()) {
        if (page.url().startsWith("qrc:") && page.url().endsWith("/ui/index.html")) {
          await completeWorlds(page);
          return page;
        }
      }
    }
    await new Promise((r) => setTimeout(r, 200));
  }
  fail(`no page at qrc:/ui/index.html among ${browser.contexts().flatMap((c) => c.pages().map((p) => p.url()))}`);
}

async function waitForFile(file) {
  const until = Date.now() + patience;
  while (Date.now() < until) {
    if (existsSync(file)) return;
    await new Promise((r) => setTimeout(r, 200));
  }
  fail(`${file} did not appear`);
}

// Chooses `dir` in the program's folder picker: types it into the dialog, as
// a user would, and presses Enter.
async function pickFolder(page, dir) {
  await page.click("#pick-dir-btn");
  let dialog = "";
  const until = Date.now() + patience;
  while (!dialog && Date.now() < until) {
    try {
      dialog = execFileSync("xdotool", ["search", "--onlyvisible", "--name", "^Choose sync directory$"])
        .toString()
        .trim()
        .split("\n")[0];
    } catch {
      await new Promise((r) => setTimeout(r, 200));
    }
  }
  if (!dialog) fail("the folder picker did not open");
  // Keys go to the focused dialog through XTEST, as a keyboard's would: a
  // window id can go stale while the dialog's completer pops up and away.
  execFileSync("xdotool", ["windowfocus", "--sync", dialog]);
  execFileSync("xdotool", ["type", "--delay", "20", dir]);
  execFileSync("xdotool", ["key", "Return"]);
  await page.waitForFunction((d) => document.querySelector("#sync-dir").value === d, dir, {
    timeout: patience,
  });
}

async function connect(page, [shipUrl, code, configuredDir, notesDir]) {
  // The form starts from the configuration file, which names a sync directory;
  // the one used is chosen in the folder picker.
  await page.waitForFunction(
    (dir) => document.querySelector("#sync-dir").value === dir,
    configuredDir,
    { timeout: patience }
  );
  await pickFolder(page, notesDir);
  await page.fill("#ship-url", shipUrl);

  // A wrong code first: the reason shows beside the button.
  await page.fill("#access-code", "not-the-code");
  await page.click("#connect-btn");
  await page.waitForFunction(
    () => document.querySelector("#connect-error").textContent.startsWith("Connection failed: "),
    null,
    { timeout: patience }
  );
  console.log(`drive: refused: ${await page.textContent("#connect-error")}`);

  await page.fill("#access-code", code);
  await page.click("#connect-btn");
  // Nothing selected yet: the picker with Start Sync comes up right away,
  // in the view the user is looking at; no need for the gear.
  await page.waitForFunction(() => document.querySelector("#status-text").textContent === "Connected",
    null, { timeout: patience });
  await page.locator("#save-notebooks-btn").waitFor({ state: "visible", timeout: patience });
  console.log(`drive: ${await page.textContent("#notebook-hint")}`);
  const flags = await page.$$eval("#notebook-list input[type=checkbox]", (boxes) =>
    boxes.filter((b) => b.checked).map((b) => b.value)
  );
  console.log(`drive: notebooks offered and checked: ${flags.join(" ")}`);
  await page.click("#save-notebooks-btn");
  await page
    .locator("#activity-log", { hasText: `Sync started for ${flags.length} notebook(s)` })
    .waitFor({ timeout: patience });
  await waitForFile(path.join(notesDir, "Work", "Welcome.md"));
  await waitForFile(path.join(notesDir, "Journal – Tagebuch", "Café über Straße.md"));
  console.log("drive: notes are in the sync directory");
}

// Sets "Start at login" from the settings view, as a user would, and waits
// for the program's answer (the box is usable again).
async function login(page, [onOff]) {
  const want = onOff === "on";
  await page.click("#settings-btn");
  await page.locator("#start-at-login").waitFor({ state: "visible", timeout: patience });
  if ((await page.isChecked("#start-at-login")) !== want) await page.click("#start-at-login");
  await page.waitForFunction(() => !document.querySelector("#start-at-login").disabled, null, {
    timeout: patience,
  });
  if (await page.isVisible("#login-error")) fail(await page.textContent("#login-error"));
  if ((await page.isChecked("#start-at-login")) !== want) fail(`Start at login did not turn ${onOff}`);
  await page.click("#back-btn");
  console.log(`drive: Start at login ${onOff}`);
}

// Notebooks chosen and not saved: the program must not release the page meanwhile.
async function type(page, [flag]) {
  await page.click("#settings-btn");
  const box = `#notebook-list input[value="${flag}"]`;
  await page.locator(box).waitFor({ state: "visible", timeout: patience });
  await page.uncheck(box);
  console.log(`drive: ${flag} unchecked in the picker, not saved`);
}

async function untype(page, [flag]) {
  const box = `#notebook-list input[value="${flag}"]`;
  if (await page.isChecked(box)) fail(`the unsaved choice is gone: ${flag} is checked again`);
  await page.check(box);
  await page.click("#save-notebooks-btn");
  await page.waitForFunction(
    () => !document.querySelector("#save-notebooks-btn").disabled &&
      document.querySelector("#save-notebooks-btn").textContent === "Save selection",
    null, { timeout: patience });
  // Saved, the page went back to the status.
  console.log(`drive: the unsaved choice was still there; ${flag} checked again and saved`);
}

// A page made again after a release reads what it shows from the program:
// nothing may be missing from what the released one showed, nor what
// happened meanwhile.
async function reopened(page, [releasedMs, shipUrl, line]) {
  const made = await page.evaluate(() => performance.timeOrigin);
  if (made <= Number(releasedMs)) fail(`the page is the one from before the release (made at ${made})`);
  // Connected, and a conflict for the user to look at.
  await page.waitForFunction(() => document.querySelector("#status-text").textContent === "Needs you",
    null, { timeout: patience });
  await page.locator("#conflict-bar", { hasText: "1 conflict(s)" }).waitFor({ timeout: patience });
  await page.locator("#activity-log", { hasText: line }).waitFor({ timeout: patience });
  await page.waitForFunction((url) => document.querySelector("#ship-url").value === url, shipUrl, {
    timeout: patience,
  });
  console.log(`drive: the page made again shows "${await page.textContent("#status-text")}", ` +
    `${await page.textContent("#conflict-count")} conflict, "${line}" and the ship's URL`);
}

// Connected and in sync, or with the conflict made earlier still there.
const connectedNow = (page) =>
  page.waitForFunction(() => ["Connected", "Needs you"].includes(document.querySelector("#status-text").textContent),
    null, { timeout: patience });

// The program connected at start with the keyring's code; the page shows
// where it is kept, never the code, and a Connect with the field left
// empty uses it.
async function kept(page, [code]) {
  await connectedNow(page);
  await page.click("#settings-btn");
  await page.waitForFunction(
    () => document.querySelector("#access-code").placeholder === "Kept in the desktop keyring",
    null, { timeout: patience });
  if ((await page.inputValue("#access-code")) !== "") fail("the code field is not empty");
  const config = await page.evaluate(() => window.bridge.invoke("get_config", {}));
  if (JSON.stringify(config).includes(code)) fail("get_config hands the page the code");
  if ((await page.content()).includes(code)) fail("the page holds the code");

  await page.click("#disconnect-btn");
  await page.waitForFunction(() => document.querySelector("#status-text").textContent === "Disconnected",
    null, { timeout: patience });
  // The form is back, the field still empty and saying where the code is.
  await page.locator("#access-code").waitFor({ state: "visible", timeout: patience });
  if ((await page.inputValue("#access-code")) !== "") fail("the code field is not empty");
  await page.click("#connect-btn");
  await connectedNow(page);
  if (await page.isVisible("#connect-error")) fail(await page.textContent("#connect-error"));
  await page.click("#settings-btn"); // for the screenshot: the settings as the user sees them
  await page.locator("#connection-summary").waitFor({ state: "visible", timeout: patience });
  console.log("drive: connected at start; the code shown as kept; Connect with the field empty connected");
}

async function locked(page) {
  const want = "Connection failed: The desktop keyring is locked: unlock it to use the access code kept there";
  await page.waitForFunction((text) => document.querySelector("#connect-error").textContent === text, want,
    { timeout: patience });
  if ((await page.textContent("#status-text")) !== "Disconnected") fail("connected with a locked keyring");
  const placeholder = await page.getAttribute("#access-code", "placeholder");
  if (placeholder !== "Kept in the desktop keyring") fail(`the code field says "${placeholder}"`);
  console.log(`drive: ${want}`);
}

// The tray menu's Settings opened the popover on the settings view, which,
// connected, offers the notebooks being synced.
async function settings(page) {
  const shown = () =>
    page.evaluate(() => ({
      settings: document.querySelector("#settings-view").checkVisibility(),
      picker: document.querySelector("#notebook-select").checkVisibility(),
      button: document.querySelector("#save-notebooks-btn").textContent,
    }));
  try {
    await page.waitForFunction(
      () => document.querySelector("#settings-view").checkVisibility() &&
        document.querySelector("#notebook-select").checkVisibility(),
      null, { timeout: patience });
  } catch {
    fail(`the settings view with the notebooks is not shown: ${JSON.stringify(await shown())}`);
  }
  const seen = await shown();
  if (seen.button !== "Save selection") fail(`the picker's button says "${seen.button}"`);
  console.log(`drive: the settings view with the notebooks and "${seen.button}"`);
}

// The page's look follows the desktop's scheme: "light" or "dark". (Qt
// 6.4's engine reports light to the media query whatever the desktop says;
// the program tells the page with a class on its root.)
async function scheme(page, [want]) {
  const look = () =>
    page.evaluate(() => ({
      told: document.documentElement.className,
      media: matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light",
      panel: getComputedStyle(document.querySelector("#panel")).backgroundColor,
    }));
  const panel = want === "dark" ? "rgb(26, 26, 26)" : "rgb(246, 246, 247)";
  try {
    await page.waitForFunction(
      (p) => getComputedStyle(document.querySelector("#panel")).backgroundColor === p,
      panel, { timeout: patience });
  } catch {
    fail(`the page is not ${want}: ${JSON.stringify(await look())}`);
  }
  const seen = await look();
  console.log(`drive: the page is ${want} (panel ${seen.panel}; told "${seen.told}", engine says ${seen.media})`);
}

async function quit(page) {
  // The program may be gone before the click's own round trip ends; whether
  // it quit, and how, the caller checks from its exit code.
  await page.click("#quit-btn", { noWaitAfter: true }).catch((error) => {
    if (!/has been closed|disconnected/i.test(String(error))) throw error;
  });
  console.log("drive: Quit clicked");
}

// When the page loaded and when it was first painted, in ms after the click
// that made it (CLICKED_MS, epoch ms).
async function figures(page, [clickedMs]) {
  const marks = await page.evaluate(() => {
    const nav = performance.getEntriesByType("navigation")[0];
    const paint = performance.getEntriesByName("first-paint")[0];
    const origin = performance.timeOrigin;
    return {
      loaded: nav ? origin + nav.domContentLoadedEventEnd : null,
      painted: paint ? origin + paint.startTime : null,
    };
  });
  const since = (t, from) => (t === null ? "never" : `${Math.round(t - Number(from))} ms`);
  console.log(`page loaded: ${since(marks.loaded, clickedMs)} after the click that made it`);
  console.log(`page first painted: ${since(marks.painted, clickedMs)} after that click`);
}

const page = await popoverPage();
if (step === "connect") await connect(page, rest);
else if (step === "login") await login(page, rest);
else if (step === "type") await type(page, rest);
else if (step === "untype") await untype(page, rest);
else if (step === "reopened") await reopened(page, rest);
else if (step === "kept") await kept(page, rest);
else if (step === "locked") await locked(page);
else if (step === "settings") await settings(page);
else if (step === "scheme") await scheme(page, rest);
else if (step === "quit") await quit(page);
else if (step === "figures") await figures(page, rest);
else fail(`unknown step ${step}`);
process.exit(0);
