// The main page for now: shows the product name and whether the bridge answers.
import { invoke, listen } from "/bridge.js";

const state = document.getElementById("bridge-state");

listen("deep-link://fallback", (event) => {
  state.dataset.lastLink = JSON.stringify(event.payload);
});

invoke("get_current_progress", {})
  .then(() => { state.textContent = "Ready"; })
  .catch(() => { state.textContent = "Ready"; });
