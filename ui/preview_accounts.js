// The batch account menu: which queued account the preview shows and ticks folders for.
import { html, useState, useEffect, useRef } from "/lib.js";
import { Icon } from "/icons.js";
import { selectedCount } from "/preview_rules.js";

export function AccountMenu({ queue, index, onChoose }) {
  const [open, setOpen] = useState(false);
  const box = useRef(null);
  useEffect(() => {
    if (!open) return undefined;
    const away = (e) => {
      if (box.current && !box.current.contains(e.target)) setOpen(false);
    };
    const onKey = (e) => e.key === "Escape" && setOpen(false);
    window.addEventListener("mousedown", away);
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("mousedown", away);
      window.removeEventListener("keydown", onKey);
    };
  }, [open]);
  const account = queue[index];
  return html`<div class="account-menu" ref=${box}>
    <button class="button secondary account-button" aria-haspopup="menu" aria-expanded=${open}
      onClick=${() => setOpen((v) => !v)}>
      <${Icon} name="user" size=${14} />
      <span class="account-address">${account?.email}</span>
      <span class="account-position">${`${index + 1}/${queue.length}`}</span>
      <${Icon} name="chevronDown" size=${14} />
    </button>
    ${open &&
    html`<div class="account-list" role="menu">
      <div class="section-label">Select Account to Configure</div>
      ${queue.map(
        (a, i) => html`<button key=${i} role="menuitem" class=${`account-item${i === index ? " current" : ""}`}
          onClick=${() => {
            setOpen(false);
            onChoose(i);
          }}>
          <span class="account-item-address">${a.email}</span>
          <span class="account-item-count">${`${selectedCount(a.folders)} selected`}</span>
        </button>`,
      )}
    </div>`}
  </div>`;
}
