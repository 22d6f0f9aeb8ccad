/*
 * Produces the two bridge scripts by filling fixed marks in script templates with the session
 * token and the undeliverable-reply text. A page call leaves the page world's window.__qo as a
 * window message carrying the token. The isolated world relays it to the native handler, and the
 * answer returns as a reply message that settles the pending promise by id. Events go the other
 * way, from __qoDeliver in the isolated world to the page world's listeners. Both sides drop any
 * message whose token differs.
 */
#include "app_shell/gtk/bridge_scripts.h"

#include "app_shell/page_bridge.h"

namespace qo {
namespace {

// Puts `value` in place of every `mark`; the values are 64 hex digits or our own plain texts,
// with nothing to escape inside a JavaScript string.
std::string fill(std::string script, const std::string& mark, const std::string& value) {
  // Each search resumes after the inserted value, so an inserted value is never rescanned; e.g.
  // mark "@T@" with value "ab" turns "x@T@y@T@" into "xabyab" in two passes.
  for (size_t at = script.find(mark); at != std::string::npos; at = script.find(mark, at)) {
    script.replace(at, mark.size(), value);
    at += value.size();
  }
  return script;
}

std::string with_token(std::string script, const std::string& token) {
  script = fill(std::move(script), "@UNDELIVERABLE@", kReplyUndeliverable);
  return fill(std::move(script), "@TOKEN@", token);
}

}  // namespace

// Relays only messages from this same window tagged "call" with the matching token. The native
// call's id is m.call when set, where a cancel names its target, else the page's id; the reply
// always echoes m.id. __qoDeliver returns true, which the native side reads as delivered. The drag
// listener runs in the capture phase and reacts to left presses only.
std::string isolated_bridge_script(const std::string& token) {
  return with_token(R"JS((() => {
  const TOKEN = "@TOKEN@";
  const handler = window.webkit.messageHandlers.qo;
  const send = (kind, name, args, call) => handler.postMessage({ token: TOKEN, kind, name, args, call });
  window.addEventListener("message", (e) => {
    if (e.source !== window) return;
    const m = e.data;
    if (!m || m.qoBridge !== "call" || m.token !== TOKEN) return;
    // A call that cannot even be posted (arguments the handler cannot take) still answers.
    let sent;
    try { sent = send(m.kind, String(m.name), m.args ?? {}, String(m.call ?? m.id)); } catch (err) { sent = Promise.reject(err); }
    sent.then(
      (value) => window.postMessage({ qoBridge: "reply", token: TOKEN, id: m.id, ok: true, value }, "*"),
      (err) => window.postMessage({ qoBridge: "reply", token: TOKEN, id: m.id, ok: false,
                                    error: String(err && err.message !== undefined ? err.message : err) }, "*"));
  });
  globalThis.__qoDeliver = (name, payload) => {
    window.postMessage({ qoBridge: "event", token: TOKEN, name, payload }, "*");
    return true;
  };
  document.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (e.target.closest("[data-drag-region]")) send("service", "window.startDragging", {}).catch(() => {});
  }, true);
})();
)JS",
                    token);
}

// Keeps one pending promise per numeric id, counting from 1. A reply that is not JSON rejects with
// the undeliverable text, and an error reply rejects with its text. An aborted signal posts a
// separate cancel call naming the target id, but only while that call is still pending. The
// cancel's own id never enters pending, so its reply is ignored. listen resolves to an unsubscribe
// function, and listeners are copied before each dispatch so a callback may unsubscribe mid-loop.
std::string page_bridge_script(const std::string& token) {
  return with_token(R"JS((() => {
  const TOKEN = "@TOKEN@";
  const UNDELIVERABLE = "@UNDELIVERABLE@";
  let next = 1;
  const pending = new Map();
  const listeners = new Map();
  window.addEventListener("message", (e) => {
    if (e.source !== window) return;
    const m = e.data;
    if (!m || m.token !== TOKEN) return;
    if (m.qoBridge === "reply") {
      const p = pending.get(m.id);
      if (!p) return;
      pending.delete(m.id);
      if (m.ok) {
        let value;
        try { value = JSON.parse(m.value); } catch (_) {
          console.error("bridge: the reply is not JSON");
          p.reject(UNDELIVERABLE);
          return;
        }
        p.resolve(value);
      } else {
        p.reject(m.error);
      }
    } else if (m.qoBridge === "event") {
      let payload;
      try { payload = JSON.parse(m.payload); } catch (_) {
        console.error("bridge: the event " + m.name + " was dropped: its payload is not JSON");
        return;
      }
      for (const cb of [...(listeners.get(m.name) || [])]) {
        try { cb({ event: m.name, payload }); } catch (err) { console.error(err); }
      }
    }
  });
  const post = (id, m) => window.postMessage({ qoBridge: "call", token: TOKEN, id, ...m }, "*");
  // A call the page gives up on (its signal aborts) is cancelled in the program; it still answers.
  const call = (kind, name, args, signal) => new Promise((resolve, reject) => {
    const id = next++;
    pending.set(id, { resolve, reject });
    try {
      post(id, { kind, name, args: args ?? {} });
    } catch (err) {
      pending.delete(id);
      throw err;
    }
    const cancel = () => { if (pending.has(id)) post(next++, { kind: "cancel", name: "", call: String(id) }); };
    if (signal?.aborted) cancel();
    else signal?.addEventListener("abort", cancel, { once: true });
  });
  const api = {
    invoke: (name, args, options) => call("invoke", name, args, options?.signal),
    service: (name, args) => call("service", name, args),
    listen: (name, cb) => {
      if (!listeners.has(name)) listeners.set(name, new Set());
      const entry = (ev) => cb(ev);
      listeners.get(name).add(entry);
      return Promise.resolve(() => { listeners.get(name)?.delete(entry); });
    },
  };
  Object.defineProperty(window, "__qo", { value: Object.freeze(api), configurable: false, writable: false });
})();
)JS",
                    token);
}

}  // namespace qo
