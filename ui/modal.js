// A dialog over the window: a backdrop (a click on it closes, when the dialog can be closed) and a
// card with a title row and an optional close cross. Only the topmost dialog listens to the
// keyboard: Escape closes it as the cross does, and Tab keeps the focus inside it. On opening the
// focus goes to the element marked data-autofocus (else the first control), and on closing back
// to where it was.
import { html, useEffect, useRef } from "/lib.js";
import { Icon } from "/icons.js";

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), iframe, [tabindex]:not([tabindex="-1"])';

// The open dialogs' cards, the topmost last.
const stack = [];

function focusables(card) {
  return [...card.querySelectorAll(FOCUSABLE)].filter((el) => el.getClientRects().length > 0);
}

function focusFirst(card) {
  const target = card.querySelector("[data-autofocus]") ?? focusables(card)[0] ?? card;
  target.focus();
}

function onKeyDown(e) {
  const top = stack.at(-1);
  if (!top) return;
  if (e.key === "Escape") {
    if (top.onClose.current) {
      e.preventDefault();
      top.onClose.current();
    }
    return;
  }
  if (e.key !== "Tab") return;
  const list = focusables(top.card);
  if (list.length === 0) {
    e.preventDefault();
    return;
  }
  const first = list[0];
  const last = list.at(-1);
  const inside = top.card.contains(document.activeElement);
  if (e.shiftKey && (!inside || document.activeElement === first)) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && (!inside || document.activeElement === last)) {
    e.preventDefault();
    first.focus();
  }
}

// Focus that lands behind the topmost dialog (a click on the window's frame, a script) goes back
// into it.
function onFocusIn(e) {
  const top = stack.at(-1);
  if (top && !top.card.contains(e.target)) focusFirst(top.card);
}

function useModalStack(cardRef, onClose) {
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  useEffect(() => {
    const entry = { card: cardRef.current, onClose: closeRef, before: document.activeElement };
    if (stack.length === 0) {
      window.addEventListener("keydown", onKeyDown);
      document.addEventListener("focusin", onFocusIn);
    }
    stack.push(entry);
    focusFirst(entry.card);
    return () => {
      const at = stack.indexOf(entry);
      const wasTop = at === stack.length - 1;
      stack.splice(at, 1);
      if (stack.length === 0) {
        window.removeEventListener("keydown", onKeyDown);
        document.removeEventListener("focusin", onFocusIn);
      }
      if (!wasTop) return;
      const back = stack.at(-1)?.card.contains(entry.before) || stack.length === 0 ? entry.before : null;
      if (back && back.isConnected) back.focus?.();
      else if (stack.length > 0) focusFirst(stack.at(-1).card);
    };
  }, []);
}

export function Modal({ title, titleIcon, onClose, className = "", children }) {
  const card = useRef(null);
  useModalStack(card, onClose);
  const onBackdrop = (e) => {
    if (e.target === e.currentTarget && onClose) onClose();
  };
  return html`<div class="backdrop" onClick=${onBackdrop}>
    <div class=${`modal ${className}`} role="dialog" aria-modal="true" aria-label=${title} tabindex="-1" ref=${card}>
      ${title &&
      html`<div class="modal-head">
        <h2 class="modal-title">${titleIcon}${title}</h2>
        ${onClose &&
        html`<button class="icon-button" title="Close" aria-label="Close" onClick=${onClose}>
          <${Icon} name="close" />
        </button>`}
      </div>`}
      ${children}
    </div>
  </div>`;
}
