// The program's own message box for results and errors: the program's title, the text, and OK
// with the focus on it. showAlert() can be called from anywhere; its promise settles when the
// message is closed. Messages that come while one is shown wait their turn.
import { html, useState, useEffect } from "/lib.js";
import { Modal } from "/modal.js";

const waiting = [];
let redraw = null;
let shownCount = 0;

export function showAlert(text) {
  return new Promise((resolve) => {
    waiting.push({ id: ++shownCount, text: String(text), resolve });
    redraw?.();
  });
}

export function AlertHost() {
  const [, setShown] = useState(0);
  useEffect(() => {
    redraw = () => setShown((n) => n + 1);
    redraw();
    return () => {
      redraw = null;
    };
  }, []);
  const current = waiting[0];
  if (!current) return null;
  const close = () => {
    waiting.shift();
    current.resolve();
    setShown((n) => n + 1);
  };
  return html`<${Modal} key=${current.id} title="Quorvane Ostrevan" className="alert-dialog" onClose=${close}
    titleIcon=${html`<img src="/logo.png" alt="" width="22" height="22" />`}>
    <p class="dialog-text alert-text">${current.text}</p>
    <div class="dialog-actions">
      <button class="button primary alert-ok" data-autofocus onClick=${close}>OK</button>
    </div>
  <//>`;
}
