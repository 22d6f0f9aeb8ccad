// A dialog over the window: a backdrop (a click on it closes, when the dialog can be closed) and a
// card with a title row and an optional close cross. Escape closes it as the cross does.
import { html, useEffect } from "/lib.js";
import { Icon } from "/icons.js";

export function Modal({ title, titleIcon, onClose, className = "", children, labelledBy }) {
  useEffect(() => {
    if (!onClose) return undefined;
    const onKey = (e) => {
      if (e.key === "Escape") onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);
  const onBackdrop = (e) => {
    if (e.target === e.currentTarget && onClose) onClose();
  };
  return html`<div class="backdrop" onClick=${onBackdrop}>
    <div class=${`modal ${className}`} role="dialog" aria-modal="true" aria-label=${title}>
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
