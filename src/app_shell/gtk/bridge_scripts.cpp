#include "app_shell/gtk/bridge_scripts.h"

namespace qo {
namespace {

std::string with_token(std::string script, const std::string& token) {
  const std::string mark = "@TOKEN@";
  for (size_t at = script.find(mark); at != std::string::npos; at = script.find(mark)) {
    script.replace(at, mark.size(), token);  // 64 hex digits: nothing to escape
  }
  return script;
}

}  // namespace

std::string isolated_bridge_script(const std::string& token) {
  return with_token(R"JS((() => {
  const TOKEN = "@TOKEN@";
  const handler = window.webkit.messageHandlers.qo;
  const send = (kind, name, args) => handler.postMessage({ token: TOKEN, kind, name, args });
  window.addEventListener("message", (e) => {
    if (e.source !== window) return;
    const m = e.data;
    if (!m || m.qoBridge !== "call" || m.token !== TOKEN) return;
    send(m.kind, String(m.name), m.args ?? {}).then(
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

std::string page_bridge_script(const std::string& token) {
  return with_token(R"JS((() => {
  const TOKEN = "@TOKEN@";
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
        let value = null;
        try { value = JSON.parse(m.value); } catch (_) { value = null; }
        p.resolve(value);
      } else {
        p.reject(m.error);
      }
    } else if (m.qoBridge === "event") {
      let payload = null;
      try { payload = JSON.parse(m.payload); } catch (_) { payload = null; }
      for (const cb of [...(listeners.get(m.name) || [])]) {
        try { cb({ event: m.name, payload }); } catch (err) { console.error(err); }
      }
    }
  });
  const call = (kind, name, args) => new Promise((resolve, reject) => {
    const id = next++;
    pending.set(id, { resolve, reject });
    window.postMessage({ qoBridge: "call", token: TOKEN, kind, id, name, args: args ?? {} }, "*");
  });
  const api = {
    invoke: (name, args) => call("invoke", name, args),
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
