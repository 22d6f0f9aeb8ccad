// The page bridge in a real browser: the main page loads, invokes commands and receives events;
// a frame without the session value cannot reach the bridge.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startHost, launchBrowser, openMain as openPage } from "./harness.mjs";

let host, base, browser;
const hook = (path, body) => host.hook(path, body);

before(async () => {
  host = await startHost();
  base = host.base;
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  host?.stop();
});

const openMain = () => openPage(browser, host);

test("a page invokes commands and gets their replies or error texts", { timeout: 600000 }, async () => {
  const page = await openMain();
  const progress = await page.evaluate(() => window.__qo.invoke("get_current_progress", {}));
  assert.deepEqual(progress, { current: 0, total: 0, folder: "", is_running: false });
  assert.equal(await page.evaluate(() => window.__qo.invoke("minimize_to_tray")), null);
  const errors = await page.evaluate(async () => {
    const texts = [];
    for (const name of ["no_such_command", "Exit_app"]) {
      try { await window.__qo.invoke(name, {}); texts.push("answered"); } catch (e) { texts.push(e); }
    }
    return texts;
  });
  assert.deepEqual(errors, ["command no_such_command not found", "command Exit_app not found"]);
  assert.equal((await hook("state")).exit_requested, false);
  await page.close();
});

test("a page receives the events it listens to", { timeout: 600000 }, async () => {
  const page = await openMain();
  await page.evaluate(async () => {
    window.__got = [];
    await window.__qo.listen("migration-progress", (e) => window.__got.push(e));
  });
  const payload = { current: 3, total: 9, folder: "INBOX", is_running: true };
  await hook("emit", { name: "migration-progress", payload });
  await hook("emit", { name: "export-error", payload: "not listened to" });
  await page.waitForFunction(() => window.__got.length >= 1);
  const got = await page.evaluate(() => window.__got);
  assert.deepEqual(got, [{ event: "migration-progress", payload }]);
  await page.close();
});

test("services: files only at dialog paths, addresses limited, no process spawning", { timeout: 600000 }, async () => {
  const page = await openMain();
  const results = await page.evaluate(async () => {
    const out = [];
    const attempt = async (name, args) => {
      try { out.push(["ok", await window.__qo.service(name, args)]); } catch (e) { out.push(["err", e]); }
    };
    await attempt("fs.readTextFile", { path: "/etc/passwd" });
    await attempt("opener.openUrl", { url: "file:///etc/passwd" });
    await attempt("process.spawn", { cmd: "sh" });
    await attempt("path.join", { parts: ["/a", "b"] });
    return out;
  });
  assert.deepEqual(results, [
    ["err", "file access refused: /etc/passwd"],
    ["err", "opening this address is not allowed"],
    ["err", "service process.spawn not available"],
    ["ok", "/a/b"],
  ]);
  await page.close();
});

test("frames never reach the bridge", { timeout: 600000 }, async () => {
  const page = await openMain();
  // A same-origin frame of our own page, opened without the session value, gets no bridge.
  await page.evaluate(() => new Promise((resolve) => {
    const f = document.createElement("iframe");
    f.src = "/index.html";
    f.onload = resolve;
    document.body.appendChild(f);
  }));
  const frame = page.frames().find((f) => f !== page.mainFrame());
  assert.equal(await frame.evaluate(() => typeof window.__qo), "undefined");

  // A sandboxed frame (as a message's HTML would be shown) tries every way in. Its own inline
  // scripts are already stopped by the content policy; the test runs the attempts inside it.
  await page.evaluate(() => new Promise((resolve) => {
    const f = document.createElement("iframe");
    f.setAttribute("sandbox", "allow-scripts");
    f.srcdoc = "<p>a message</p><script>window.inlineRan = true;<\/script>";
    f.onload = resolve;
    document.body.appendChild(f);
  }));
  const sandboxed = page.frames().find((f) => f !== page.mainFrame() && f !== frame);
  const report = await sandboxed.evaluate(async (origin) => {
    const report = { inline: window.inlineRan === true, own: typeof window.__qo };
    try { report.parent = typeof parent.__qo; } catch (e) { report.parent = "blocked"; }
    try {
      const r = await fetch(`${origin}/__qo/bridge`, { method: "POST",
        headers: { "Content-Type": "text/plain" },
        body: JSON.stringify({ kind: "invoke", name: "exit_app", args: {} }) });
      report.fetch = r.status;
    } catch (e) { report.fetch = "failed"; }
    return report;
  }, base);
  assert.equal(report.inline, false, "inline scripts are refused by the content policy");
  assert.equal(report.own, "undefined");
  assert.equal(report.parent, "blocked");
  assert.notEqual(report.fetch, 200);
  assert.equal((await hook("state")).exit_requested, false, "the frame's call did nothing");

  // And without the session value the host refuses the call outright.
  const r = await fetch(`${base}/__qo/bridge`, {
    method: "POST",
    body: JSON.stringify({ kind: "invoke", name: "exit_app", args: {} }),
  });
  assert.equal(r.status, 403);
  assert.deepEqual(await r.json(), { ok: false, error: "bridge: message refused" });
  assert.equal((await hook("state")).exit_requested, false);
  await page.close();
});
