// About: the product and, where the build gives them, the maker's name, links and legal notice.
import { html } from "/lib.js";
import { Modal } from "/modal.js";
import { openUrl } from "/shell.js";
import { settings } from "/app-settings.js";

function Link({ label, url }) {
  if (!url) return null;
  const open = () => openUrl(url).catch((e) => console.error("could not open", url, e));
  return html`<button class="link-button" onClick=${open}>${label}</button>`;
}

export function AboutDialog({ onClose }) {
  const maker = settings.maker;
  const support = maker.supportEmail ? `mailto:${maker.supportEmail}` : "";
  const hasLinks = maker.supportUrl || support || maker.blog || maker.website;
  return html`<${Modal} title="About Quorvane" className="about-dialog" onClose=${onClose}>
    <p class="muted modal-subtitle">Company & product information</p>
    <div class="about-maker">
      <img src="/logo.png" alt="" width="48" height="48" />
      <div>
        ${maker.name && html`<div class="about-name">${maker.name}</div>`}
        <div class="muted">Trusted tools for data management & migration</div>
      </div>
    </div>
    <div class="about-section">
      <div class="section-label">Product</div>
      <div class="about-product">Quorvane Ostrevan</div>
      <div class="muted">Version 1.0.0</div>
    </div>
    ${hasLinks &&
    html`<div class="about-links">
      <${Link} label="Support" url=${maker.supportUrl || support} />
      <${Link} label="Blog" url=${maker.blog} />
      <${Link} label="Web site" url=${maker.website} />
    </div>`}
    ${maker.legalNotice && html`<p class="legal">${maker.legalNotice}</p>`}
    <div class="dialog-actions">
      <button class="button primary" data-autofocus onClick=${onClose}>OK</button>
    </div>
  </${Modal}>`;
}
