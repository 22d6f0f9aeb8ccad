// Help: the chapters on the left, the chosen one on the right; the last chosen chapter stays chosen
// for the next opening.
import { html } from "/lib.js";
import { Icon } from "/icons.js";
import { Modal } from "/modal.js";
import { openUrl } from "/shell.js";
import { settings } from "/app-settings.js";
import { CHAPTERS } from "/help_chapters.js";

function Chapter({ chapter }) {
  return html`<article class="help-chapter">
    <h3>${chapter.heading}</h3>
    ${chapter.paragraphs.map((p) => html`<p>${p}</p>`)}
    ${chapter.steps && html`<ol>${chapter.steps.map((s) => html`<li>${s}</li>`)}</ol>`}
    ${chapter.after && html`<p>${chapter.after}</p>`}
  </article>`;
}

export function HelpDialog({ chapterId, onChapter, onClose }) {
  const chapter = CHAPTERS.find((c) => c.id === chapterId) ?? CHAPTERS[0];
  const { website, supportEmail } = settings.maker;
  const open = (url) => openUrl(url).catch((e) => console.error("could not open", url, e));
  return html`<${Modal} title="Technical Documentation" className="help-dialog" onClose=${onClose}
    titleIcon=${html`<${Icon} name="book" size=${18} />`}>
    <div class="help-body">
      <nav class="help-nav">
        <div class="section-label">Chapters</div>
        ${CHAPTERS.map(
          (c) => html`<button class=${`help-tab ${c.id === chapter.id ? "active" : ""}`}
            data-chapter=${c.id} onClick=${() => onChapter(c.id)}>${c.button}</button>`,
        )}
      </nav>
      <div class="help-content"><${Chapter} chapter=${chapter} /></div>
    </div>
    ${(website || supportEmail) &&
    html`<div class="dialog-actions help-links">
      ${website &&
      html`<button class="link-button" onClick=${() => open(website)}>
        <${Icon} name="link" size=${14} /> Visit Website</button>`}
      ${supportEmail &&
      html`<button class="link-button" onClick=${() => open(`mailto:${supportEmail}`)}>
        <${Icon} name="mail" size=${14} /> Technical Support</button>`}
    </div>`}
  </${Modal}>`;
}
