// The main page's frame in Chromium: the start dialog, what the start fetches and what comes on
// first use, the theme, the footer's Next and Back on the sign-in screen, the window controls,
// Confirm Exit, Help and About.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startHost, launchBrowser, openMain, chooseMode, until } from "./harness.mjs";

const MAKER = { name: "Example Maker Ltd", website: "https://maker.example/", blog: "https://maker.example/blog",
  supportUrl: "", supportEmail: "help@maker.example", legalNotice: "© Example Maker Ltd. All rights reserved." };

// One host as the build leaves it and one whose build names its maker; each test opens its own
// pages. Without xdg-open on their PATH the hosts' open_log_folder fails, as it may on a desktop.
let browser, host, makerHost;

before(async () => {
  const env = { PATH: "/nonexistent" };
  [browser, host, makerHost] = await Promise.all([launchBrowser(), startHost({ env }),
    startHost({ env, settings: { maker: MAKER } })]);
});
after(async () => {
  await browser?.close();
  host?.stop();
  makerHost?.stop();
});

// What the pages asked of the desktop since `mark` (an earlier state()).
const state = (h = host) => h.hook("state");
const since = (mark, now) => Object.fromEntries(["window_ops", "hidden_windows", "opened_urls"]
  .map((key) => [key, now[key].slice(mark[key].length)]));

const text = (page, selector) => page.locator(selector).innerText();

// Each bridge call reaches the host over a connection of its own, so two calls in flight may be
// recorded in either order: a test that checks the order waits for each call before the next click.
const openedCount = (h, mark, n) => until(`${n} opened addresses`,
  async () => since(mark, await state(h)).opened_urls.length >= n);

test("the start dialog offers the two modes and nothing else; each mode starts its sign-in screen", { timeout: 600000 }, async () => {
  const mark = host.lines.length;
  for (const [mode, status, hint] of [
    ["single", "Select source to begin", "Select a provider on the left to start"],
    ["batch", "Add accounts to batch queue", "Add accounts to your queue to continue"],
  ]) {
    const page = await openMain(browser, host);
    const dialog = page.locator(".start-dialog");
    assert.equal(await dialog.locator(".modal-title").innerText(), "Select Backup Mode");
    assert.equal(await dialog.locator("p").first().innerText(), "Choose how you want to backup your emails.");
    assert.deepEqual(await dialog.locator(".mode-choice").allInnerTexts(),
      ["One to One\nBackup individual accounts.", "Batch Backup\nBackup multiple accounts."]);
    assert.equal(await dialog.locator('[aria-label="Close"]').count(), 0, "no way out but a choice");
    await page.mouse.click(5, 690); // the backdrop
    await page.keyboard.press("Escape");
    assert.equal(await dialog.count(), 1);
    await chooseMode(page, mode);
    assert.equal(await text(page, ".footer-status"), status);
    assert.equal(await text(page, ".welcome-hint"), hint);
    assert.equal(await page.locator(".batch-box").count(), mode === "batch" ? 1 : 0);
    assert.equal(await page.locator(".footer .button", { hasText: "Back" }).count(), 0, "no Back on sign-in");
    assert.equal(await page.locator(".footer .next").isDisabled(), true, "Next waits for a sign-in");
    await page.context().close();
  }
  await host.waitForLine("[page][info] App started successfully.", 60000, mark);
});

test("theme: stored choice, else the system's preference, stored at start and at each toggle", { timeout: 600000 }, async () => {
  const cases = [
    // stored, system scheme, dark at start
    [null, "dark", true],
    [null, "light", false],
    ["dark", "light", true],
    ["light", "dark", false],
    ["blue", "dark", false],
  ];
  for (const [stored, scheme, dark] of cases) {
    const context = await browser.newContext({ colorScheme: scheme, viewport: { width: 1000, height: 700 } });
    if (stored !== null) {
      await context.addInitScript((value) => {
        if (!sessionStorage.getItem("seeded")) {
          localStorage.setItem("theme", value);
          sessionStorage.setItem("seeded", "1");
        }
      }, stored);
    }
    const page = await openMain(browser, host, { context });
    const read = () => page.evaluate(() => [document.documentElement.classList.contains("dark"), localStorage.getItem("theme")]);
    // The theme is applied as the frame mounts; waits (bounded) for what is expected.
    const label = `${stored} ${scheme}`;
    const expect = (expected, when) => until(`${label}${when}: ${JSON.stringify(expected)}`,
      async () => JSON.stringify(await read()) === JSON.stringify(expected));
    await expect([dark, dark ? "dark" : "light"], "");
    await chooseMode(page, "single");
    await page.click('[title="Toggle Theme"]');
    await expect([!dark, dark ? "light" : "dark"], " toggled");
    await page.reload();
    await page.waitForSelector(".window");
    await expect([!dark, dark ? "light" : "dark"], " after reload");
    await context.close();
  }
});

test("window controls, Logs, and Confirm Exit: the backdrop and cross do nothing, Minimize to Tray hides, Exit ends", { timeout: 600000 }, async () => {
  const mark = await state();
  const page = await openMain(browser, host);
  await chooseMode(page, "single");
  await page.click('[aria-label="Minimize"]');
  await until("the first window operation", async () => since(mark, await state()).window_ops.length === 1);
  await page.click('[aria-label="Maximize"]');
  await until("two window operations", async () => since(mark, await state()).window_ops.length === 2);
  assert.deepEqual(since(mark, await state()).window_ops, ["main:minimize", "main:toggleMaximize"]);

  // A failing open_log_folder only reaches the console.
  await page.click('[title="Open Application Logs"]');
  await until("the console line", () => page.consoleLines.some((l) => l.includes("open_log_folder")));
  assert.ok(page.consoleLines.some((l) => l.startsWith("error:") && l.includes("open_log_folder")), page.consoleLines.join("\n"));
  assert.deepEqual(page.problems, []);

  const exit = page.locator(".exit-dialog");
  await page.click('.titlebar [aria-label="Close"]');
  assert.equal(await exit.locator(".modal-title").innerText(), "Confirm Exit");
  assert.equal(await exit.locator(".dialog-text").innerText(),
    "Are you sure you want to exit? Any active backup or unsaved progress will be stopped. You can also minimize the app to the system tray.");
  await page.mouse.click(5, 690);
  assert.equal(await exit.count(), 0, "the backdrop closes it");
  await page.click('.titlebar [aria-label="Close"]');
  await exit.locator('[aria-label="Close"]').click();
  assert.equal(await exit.count(), 0, "the cross closes it");
  assert.deepEqual(since(mark, await state()).hidden_windows, []);
  assert.equal((await state()).exit_requested, false);

  await page.click('.titlebar [aria-label="Close"]');
  await exit.locator("button", { hasText: "Minimize to Tray" }).click();
  assert.equal(await exit.count(), 0);
  await until("the hidden window", async () => since(mark, await state()).hidden_windows.length > 0);
  assert.deepEqual(since(mark, await state()).hidden_windows, ["main"]);
  assert.equal((await state()).exit_requested, false);

  await page.click('.titlebar [aria-label="Close"]');
  await exit.locator("button", { hasText: "Exit Application" }).click();
  await until("the exit", async () => (await state()).exit_requested);
});

// The modules the start leaves out: the dialogs and screens its first screen does not show, and
// some of what only they import.
const LEFT_OUT = ["/exit_dialog.js", "/about_dialog.js", "/help_dialog.js", "/batch.js", "/preview.js",
  "/export_screen.js", "/server_directory.js", "/help_chapters.js", "/preview_rules.js", "/export_rules.js"];
// The title bar's dialogs: their button, their module (held back in the test), the dialog and its title.
const TITLE_BAR_DIALOGS = [
  ['[title="Help"]', "help_dialog", ".help-dialog", "Technical Documentation"],
  ['[title="Info"]', "about_dialog", ".about-dialog", "About Quorvane"],
  ['.titlebar [aria-label="Close"]', "exit_dialog", ".exit-dialog", "Confirm Exit"],
];

test("the start fetches only what its first screen shows; the rest (the provider logos too) comes once the start is told, and a dialog opens as its module arrives", { timeout: 600000 }, async () => {
  const context = await browser.newContext({ viewport: { width: 1000, height: 700 } });
  const asked = [];
  context.on("request", (r) => asked.push(new URL(r.url()).pathname));
  // The start line's record is held until released, and with it what the page does once it is told.
  let startTold = false;
  let releaseStart;
  const startReleased = new Promise((resolve) => (releaseStart = resolve));
  await context.route("**/__qo/bridge", async (route) => {
    const call = JSON.parse(route.request().postData() ?? "{}");
    if (call.name === "log" && call.args?.message === "App started successfully.") {
      startTold = true;
      await startReleased;
    }
    await route.continue();
  });
  // Each title-bar dialog's module is held until the test lets it through.
  const modules = Object.fromEntries(TITLE_BAR_DIALOGS.map(([, name]) => {
    let release;
    return [name, { released: new Promise((resolve) => (release = resolve)), release }];
  }));
  await context.route(/\/(help|about|exit)_dialog\.js$/, async (route) => {
    await modules[new URL(route.request().url()).pathname.slice(1, -3)].released;
    await route.continue();
  });

  const page = await openMain(browser, host, { context });
  await until("the start line", () => startTold);
  await page.waitForSelector(".start-dialog");
  assert.deepEqual(asked.filter((path) => LEFT_OUT.includes(path)), [], "fetched before the start was told");
  // The provider list is there, its logos not yet asked for.
  const logos = () => page.locator(".provider-list .provider img")
    .evaluateAll((imgs) => imgs.map((i) => (i.getAttribute("src") === null ? null : new URL(i.src).pathname)));
  const before = await logos();
  assert.ok(before.length > 40, `${before.length} providers listed`);
  assert.deepEqual(before.filter((src) => src !== null), []);
  assert.deepEqual(asked.filter((path) => path.endsWith(".svg")), [], "logos asked for before the start was told");
  releaseStart();
  const roots = LEFT_OUT.slice(0, 7);
  await until("the modules left out", () => roots.every((path) => asked.includes(path)));
  await until("every provider's logo", async () => (await logos()).every((src) => src?.endsWith(".svg") && asked.includes(src)));
  await until("a logo drawn", () => page.locator('.provider-list [data-provider="gmail"] img')
    .evaluate((img) => img.complete && img.naturalWidth > 0));

  await chooseMode(page, "single");
  for (const [button, name, selector, title] of TITLE_BAR_DIALOGS) {
    await page.click(button);
    assert.equal(await page.locator(selector).count(), 0, `${name} shown before its module came`);
    modules[name].release();
    assert.equal(await page.locator(`${selector} .modal-title`).innerText(), title);
    // The dialog listens to the keyboard from its first effect on, which also gives it the focus.
    await until(`${name} has the focus`, () =>
      page.evaluate((sel) => document.querySelector(sel)?.contains(document.activeElement) ?? false, selector));
    await page.keyboard.press("Escape");
    await page.waitForSelector(selector, { state: "detached" });
  }
  assert.deepEqual(page.problems, []);
  await context.close();
});

test("Help keeps the chapter last chosen; Help and About show the maker only where the build names it", { timeout: 600000 }, async () => {
  for (const [maker, h] of [[null, host], [MAKER, makerHost]]) {
    const mark = await state(h);
    const page = await openMain(browser, h);
    await chooseMode(page, "single");
    const help = page.locator(".help-dialog");
    await page.click('[title="Help"]');
    assert.equal(await help.locator(".modal-title").innerText(), "Technical Documentation");
    assert.deepEqual(await help.locator(".help-tab").allInnerTexts(), ["1. Backup Modes", "2. Batch Processing",
      "3. Authentication Guide", "4. Preview & Selection", "5. Formats", "6. Advanced Filter Settings", "7. Task Management"]);
    assert.equal(await help.locator(".help-chapter h3").innerText(), "Backup for a Single Account (One-to-One)");
    await help.locator('[data-chapter="auth"]').click();
    assert.equal(await help.locator(".help-chapter h3").innerText(), "Login & Security Guide");
    await page.mouse.click(5, 690);
    assert.equal(await help.count(), 0);
    await page.click('[title="Help"]');
    assert.equal(await help.locator(".help-chapter h3").innerText(), "Login & Security Guide", "the last chapter stays");
    assert.equal(await help.locator(".help-links button").count(), maker ? 2 : 0);
    if (maker) {
      await help.locator("button", { hasText: "Technical Support" }).click();
      await openedCount(h, mark, 1);
      await help.locator("button", { hasText: "Visit Website" }).click();
      await openedCount(h, mark, 2);
    }
    await help.locator('[aria-label="Close"]').click();

    const about = page.locator(".about-dialog");
    await page.click('[title="Info"]');
    assert.equal(await about.locator(".modal-title").innerText(), "About Quorvane");
    const aboutText = await about.evaluate((e) => e.textContent);
    for (const line of ["Company & product information", "Trusted tools for data management & migration", "Product",
      "Quorvane Ostrevan", "Version 1.0.0"]) assert.ok(aboutText.includes(line), line);
    assert.equal(aboutText.includes("Example Maker Ltd"), !!maker);
    assert.equal(await about.locator(".about-links button").count(), maker ? 3 : 0, "empty links are not shown");
    if (maker) await about.locator("button", { hasText: "Blog" }).click();
    await about.locator("button", { hasText: "OK" }).click();
    assert.equal(await about.count(), 0);
    const opened = maker ? ["mailto:help@maker.example", "https://maker.example/", "https://maker.example/blog"] : [];
    await openedCount(h, mark, opened.length);
    assert.deepEqual(since(mark, await state(h)).opened_urls, opened);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  }
});

test("the keyboard: dialogs keep the focus inside, Enter and Space choose, Escape closes, Ctrl+Q asks Confirm Exit", { timeout: 600000 }, async () => {
  const page = await openMain(browser, host);
  const focused = () => page.evaluate(() => {
    const el = document.activeElement;
    return `${el.closest(".modal")?.getAttribute("aria-label") ?? "window"}: ${(el.innerText || el.getAttribute("aria-label") || el.tagName).split("\n")[0]}`;
  });
  // The start dialog opens with the focus on its first choice, and Tab never leaves it.
  await page.waitForSelector(".start-dialog");
  assert.equal(await focused(), "Select Backup Mode: One to One");
  const seen = new Set();
  for (let i = 0; i < 5; i++) {
    await page.keyboard.press("Tab");
    seen.add(await focused());
  }
  await page.keyboard.press("Shift+Tab");
  seen.add(await focused());
  assert.deepEqual([...seen].sort(), ["Select Backup Mode: Batch Backup", "Select Backup Mode: One to One"]);
  await page.keyboard.press("Escape");
  assert.equal(await page.locator(".start-dialog").count(), 1, "Escape does not skip the choice");
  await page.keyboard.press("Enter"); // on One to One, where Shift+Tab left the focus
  await page.waitForSelector(".start-dialog", { state: "detached" });
  assert.equal(await text(page, ".footer-status"), "Select source to begin");

  // Ctrl+Q asks Confirm Exit with the harmless choice focused; Escape closes it and the focus comes back.
  await page.locator('[title="Help"]').focus();
  await page.keyboard.press("Control+q");
  await page.waitForSelector(".exit-dialog");
  assert.equal(await focused(), "Confirm Exit: Minimize to Tray");
  for (let i = 0; i < 4; i++) await page.keyboard.press("Tab");
  assert.match(await focused(), /^Confirm Exit: /);
  await page.keyboard.press("Escape");
  await page.waitForSelector(".exit-dialog", { state: "detached" });
  assert.equal(await focused(), "window: Help");
  // Space on a focused header button opens its dialog; the chapters are reached with Tab.
  await page.keyboard.press(" ");
  await page.waitForSelector(".help-dialog");
  await page.locator('.help-dialog [data-chapter="export"]').focus();
  await page.keyboard.press("Enter");
  assert.equal(await page.locator(".help-dialog .help-chapter h3").innerText(), "Export & Migration Options");
  for (let i = 0; i < 12; i++) await page.keyboard.press("Tab");
  assert.match(await focused(), /^Technical Documentation: /);
  await page.keyboard.press("Escape");
  await page.waitForSelector(".help-dialog", { state: "detached" });
  // A visible ring marks the focused control in both themes.
  for (const theme of ["light", "dark"]) {
    await page.evaluate((dark) => document.documentElement.classList.toggle("dark", dark), theme === "dark");
    await page.locator('[title="Info"]').focus();
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Tab");
    const ring = await page.locator('[title="Info"]').evaluate((el) => getComputedStyle(el).outlineStyle + " " + getComputedStyle(el).outlineWidth);
    assert.equal(ring, "solid 2px", theme);
  }
  assert.deepEqual(page.problems, []);
  await page.context().close();
});
