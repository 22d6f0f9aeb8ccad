// The main page for now: shows the product name and whether the bridge answers.
import { invoke, listen, service } from "/bridge.js";

const state = document.getElementById("bridge-state");

listen("deep-link://fallback", (event) => {
  const count = Array.isArray(event.payload) ? event.payload.length : 0;
  service("log", { level: "info", message: `deep link received (${count} arguments)` }).catch(() => {});
});

invoke("get_current_progress", {})
  .catch(() => null)
  .then(() => {
    state.textContent = "Ready";
    return service("log", { level: "info", message: "bridge ready" });
  })
  .catch(() => {});
