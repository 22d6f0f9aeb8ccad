// The mailbox preview screen: the folder tree with its ticks, the message list page by page and
// the message dialog.
import { html } from "/lib.js";

export function PreviewScreen({ mode, queue, folders, credentials }) {
  const accounts = mode === "batch" ? queue.length : credentials ? 1 : 0;
  return html`<section class="screen preview-screen">
    <div class="empty-state">
      <h2>Mailbox Preview</h2>
      <p class="muted">${accounts} account(s), ${folders.length} folder(s) signed in.</p>
    </div>
  </section>`;
}
