// Opens ui/index.html in Debian's Chromium with the bridge replaced by
// stub-bridge.js. Pages are served from a made-up origin through Playwright's
// request routing, so no server runs and nothing leaves the browser: any other
// request is refused and reported as a fault of the page. The page's clock is
// Playwright's fake one, so the 5-second polls run when a test says so.
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const uiDir = path.resolve(here, "../../ui");
const stubFile = path.join(here, "stub-bridge.js");
const fakeChannelFile = path.join(here, "fake-channel.js");
const origin = "http://tandrel.test";
const chromiumPath = process.env.CHROMIUM || "/usr/bin/chromium";

// 2026-12-16 14:04:50 UTC, where every page's clock starts.
export const START = Date.UTC(2026, 11, 16, 14, 4, 50);

const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };

export async function launchBrowser() {
  if (!existsSync(chromiumPath)) {
    throw new Error(`Chromium not found at ${chromiumPath} (scripts/install-deps installs it)`);
  }
  // launch() gives the browser a new, empty profile directory of its own and
  // removes it on close; each page then gets its own context (own storage).
  return chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

function serve(route, outside, stubbed) {
  const url = new URL(route.request().url());
  // The program's own built-in script; the stub stands in for what it does.
  if (url.href === "qrc:///qtwebchannel/qwebchannel.js") return route.abort();
  if (url.origin !== origin) {
    outside.push(url.href);
    return route.abort();
  }
  const file = stubbed && url.pathname === "/bridge.js" ? stubFile : path.join(uiDir, url.pathname);
  if (!file.startsWith(uiDir + path.sep) && file !== stubFile) return route.abort();
  if (!existsSync(file)) return route.fulfill({ status: 404, body: "" });
  return route.fulfill({
    status: 200,
    contentType: types[path.extname(file)] || "application/octet-stream",
    body: readFileSync(file),
  });
}

// Opens a fresh page whose bridge answers from `answers` (command name ->
// {value} | {error} | {hold: true}); `lastView` pre-sets the stored view.
// With `channel`, the page keeps its real bridge.js, talking to fake-channel.js.
// The window is the popover's, 320 x 480, on a desktop asking for `colorScheme`.
export async function openPage(
  browser,
  answers,
  { lastView, channel = false, locale = "en-GB", colorScheme = "dark" } = {}
) {
  const context = await browser.newContext({
    locale,
    timezoneId: "UTC",
    colorScheme,
    viewport: { width: 320, height: 480 },
  });
  const page = await context.newPage();
  const errors = [];
  const outside = [];
  page.on("pageerror", (error) => errors.push(error.message));
  // Time moves only when a test says so, so the page's own stamps are known
  // (installed a little earlier: pausing cannot go back to the install time).
  await page.clock.install({ time: START - 60_000 });
  await page.clock.pauseAt(START);
  await page.route("**/*", (route) => serve(route, outside, !channel));
  // Answers given to reload() are kept in the tab's session storage, so they
  // hold from the reloaded page's first call on.
  await page.addInitScript((answers) => {
    const overrides = JSON.parse(sessionStorage.getItem("stub-overrides") || "{}");
    window.__answers = { ...answers, ...overrides };
  }, answers);
  if (channel) await page.addInitScript({ path: fakeChannelFile });
  if (lastView !== undefined) {
    await page.addInitScript((view) => localStorage.setItem("lastView", view), lastView);
  }
  await page.goto(origin + "/index.html");
  await settle(page);

  return {
    page,
    // The page's state, read through the DOM.
    text: (selector) => page.locator(selector).first().textContent(),
    // Displayed, empty or not: neither it nor a parent is display: none.
    shown: (selector) => page.$eval(selector, (e) => e.checkVisibility()),
    view: () =>
      page.evaluate(() =>
        ["status-view", "settings-view", "conflicts-view", "kept-view"].filter(
          (id) => getComputedStyle(document.getElementById(id)).display !== "none"
        )
      ),
    activity: () =>
      page.$$eval("#activity-log .entry", (rows) =>
        rows.map((row) => [row.querySelector(".time").textContent, row.querySelector(".message").textContent])
      ),
    // The page's time of day now, as the page shows it in en-GB.
    now: () => page.evaluate(() => new Date().toLocaleTimeString("en-GB")),
    calls: (name) => page.evaluate((name) => window.stub.callsOf(name).map((c) => c.args), name),
    answer: (name, outcome) => page.evaluate(([n, o]) => (window.stub.answers[n] = o), [name, outcome]),
    release: async (name, outcome) => {
      await page.evaluate(([n, o]) => window.stub.release(n, o), [name, outcome]);
      await settle(page);
    },
    emit: async (event, payload) => {
      await page.evaluate(([e, p]) => window.stub.emit(e, p), [event, payload]);
      await settle(page);
    },
    click: async (selector) => {
      await page.click(selector);
      await settle(page);
    },
    // Runs the page's clock forward (5000 ms = one poll) and lets answers land.
    tick: async (ms = 5000) => {
      await page.clock.runFor(ms);
      await settle(page);
    },
    reload: async (overrides = {}) => {
      await page.evaluate((o) => sessionStorage.setItem("stub-overrides", JSON.stringify(o)), overrides);
      await page.reload();
      await settle(page);
    },
    async close() {
      await context.close();
      assert.deepEqual(errors, [], "script errors on the page");
      assert.deepEqual(outside, [], "requests leaving the page");
    },
  };
}

// Stub answers are promises resolved at once, so every handler chained on
// them runs in the page's microtasks; the fake channel answers in later tasks
// and counts them. Hops through a message port (a real task, which the fake
// clock leaves alone) until nothing is on its way let them all finish before
// the test looks.
async function settle(page) {
  let quiet = 0;
  for (let i = 0; i < 100 && quiet < 2; i++) {
    const scheduled = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const channel = new MessageChannel();
          channel.port1.onmessage = () => resolve(window.stub ? window.stub.scheduled || 0 : 0);
          channel.port2.postMessage(null);
        })
    );
    quiet = scheduled === 0 ? quiet + 1 : 0;
  }
}
