#!/usr/bin/env node
// The preview's folder tree with thousands of folders, in headless Chromium against the page host
// and a private Dovecot: how long the page works on one tick of a check box, one opening of a
// folder and one expansion (from the click to the page laid out again), and on a re-render of the
// screen that changes nothing in the tree (a page of messages arriving). Rounds are medians with
// their ranges; the tree's rows are checked after every step.
//
//   QO_PAGE_HOST=build/bench/quorvane-page-host [QO_PAGE_HOST_UI_DIR=ui] \
//     node bench/folder_tree_bench.mjs [--folders 5000] [--rounds 9] [--shots DIR]
import { mkdirSync, chownSync } from "node:fs";
import { join } from "node:path";
import { execFileSync } from "node:child_process";
import { parseArgs } from "node:util";
import { startHost, launchBrowser, openMain, chooseMode, startDovecot, signInWithPassword, doveadm } from
  "../tests/pages/harness.mjs";

const { values: opts } = parseArgs({ options: {
  folders: { type: "string", default: "5000" }, rounds: { type: "string", default: "9" }, shots: { type: "string" } } });
const FOLDERS = Number(opts.folders);
const ROUNDS = Number(opts.rounds);
const USER = "dave";

const pad = (k) => String(k).padStart(4, "0");

// FOLDERS folders for USER: roots "Project k" with nine sub-folders each and lone roots "Box k" in
// turn, made as Maildir folders straight on disk (a CREATE over IMAP slows down with every folder
// the account holds).
function makeFolders(dovecot) {
  doveadm(dovecot, ["mailbox", "status", "-u", USER, "messages", "INBOX"]);
  const home = join(dovecot.dir, "mail", USER);
  const id = (flag) => Number(execFileSync("id", [flag, "dovecot"]).toString());
  const [uid, gid] = [id("-u"), id("-g")];
  const names = [];
  for (let k = 0; names.length < FOLDERS; k++) {
    if (k % 2) {
      names.push(`Box ${pad(k)}`);
      continue;
    }
    names.push(`Project ${pad(k)}`);
    for (let j = 0; j < 9 && names.length < FOLDERS; j++) names.push(`Project ${pad(k)}/Part ${j}`);
  }
  for (const name of names)
    for (const sub of ["", "cur", "new", "tmp"]) {
      const dir = join(home, name, sub);
      mkdirSync(dir, { recursive: true });
      chownSync(dir, uid, gid);
    }
  return names;
}

// Counts the folder rows that render from now on: Preact's render hook sees every component that
// renders, a row's is the function component given a node and its level.
async function countRows(p) {
  await p.evaluate(async () => {
    const { options } = await import("/vendor/preact.mjs");
    const before = options.__r;
    window.qoRows = 0;
    options.__r = (vnode) => {
      if (typeof vnode.type === "function" && !vnode.type.prototype?.render && vnode.props.node && "level" in vnode.props)
        window.qoRows += 1;
      before?.(vnode);
    };
  });
}

// Milliseconds from `act` (run in the page) to the page rendered and laid out again (Preact renders
// in a microtask after the event, so the awaited promise resolves after it), and the rows rendered.
async function timed(p, act) {
  return p.evaluate(async (act) => {
    window.qoRows = 0;
    const t0 = performance.now();
    new Function(act)();
    await Promise.resolve();
    await new Promise((r) => setTimeout(r, 0));
    void document.body.offsetHeight;
    return { ms: performance.now() - t0, rows: window.qoRows };
  }, act);
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const spread = (xs) => `${median(xs).toFixed(1)} (${Math.min(...xs).toFixed(1)}–${Math.max(...xs).toFixed(1)}) ms`;

const dovecot = await startDovecot();
const [host, browser] = await Promise.all([startHost({}), launchBrowser()]);
try {
  const names = makeFolders(dovecot);
  for (const scheme of ["light", "dark"]) {
    const p = await openMain(browser, host, { colorScheme: scheme });
    await chooseMode(p, "single");
    const t0 = Date.now();
    await signInWithPassword(p, dovecot, USER);
    const signIn = Date.now() - t0;
    await p.click(".footer .next");
    await p.waitForSelector(".preview-screen .folder-tree");
    const rows = await p.locator(".folder-row").count();
    const roots = names.filter((n) => !n.includes("/")).length;
    if (rows !== roots + 1) throw new Error(`${rows} rows shown, ${roots + 1} expected`);
    if (opts.shots) await p.screenshot({ path: join(opts.shots, `tree-${FOLDERS}-${scheme}.png`) });
    const row = (id) => `document.querySelector('.folder-row[data-folder="${id}"]')`;
    const steps = {
      "tick a folder": (r) => `${row(`Project ${pad(2 * r)}`)}.querySelector(".folder-check").click()`,
      "open a folder": (r) => `${row(`Box ${pad(2 * r + 101)}`)}.click()`,
      "expand a folder": (r) => `${row(`Project ${pad(2 * r + 200)}`)}.querySelector(".folder-chevron").click()`,
      "type in the search": (r) => {
        return `const s = document.querySelector('.search-field input'); s.value = "x${r}"; ` +
          `s.dispatchEvent(new Event("input", { bubbles: true }))`;
      },
    };
    await countRows(p);
    const times = Object.fromEntries(Object.keys(steps).map((k) => [k, []]));
    const rendered = Object.fromEntries(Object.keys(steps).map((k) => [k, []]));
    for (let r = 0; r < ROUNDS; r++)
      for (const [name, act] of Object.entries(steps)) {
        const { ms, rows: n } = await timed(p, act(r));
        times[name].push(ms);
        rendered[name].push(n);
      }
    // Each tick took a root and its nine sub-folders; each expansion showed nine rows more.
    const ticked = await p.locator(".folder-check:checked").count();
    const selected = await p.locator(".folder-selected").innerText();
    const shown = await p.locator(".folder-row").count();
    if (ticked !== ROUNDS || selected !== `${ROUNDS * 10} Selected` || shown !== rows + 9 * ROUNDS)
      throw new Error(`after the steps: ${ticked} ticked, "${selected}", ${shown} rows`);
    console.log(`${FOLDERS} folders, ${scheme}: sign-in to the folder list ${(signIn / 1000).toFixed(2)} s`);
    for (const [name, xs] of Object.entries(times))
      console.log(`  ${name.padEnd(20)} ${spread(xs)}, rows rendered ${median(rendered[name])} of ${rows}`);
    if (opts.shots) await p.screenshot({ path: join(opts.shots, `tree-${FOLDERS}-${scheme}-after.png`) });
    await p.context().close();
  }
} finally {
  await browser.close();
  host.stop();
  dovecot.stop();
}
