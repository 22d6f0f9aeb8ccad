// The mailbox preview and the backup screen take this place until they are built: they show what
// the frame hands them, so the way through the screens can already be walked.
import { html } from "/lib.js";

export function LaterScreen({ screen, mode, queue, folders, credentials }) {
  const title = screen === "preview" ? "Mailbox Preview" : "Backup & Migration";
  const accounts = mode === "batch" ? queue.length : credentials ? 1 : 0;
  return html`<section class="screen later-screen">
    <div class="empty-state">
      <h2>${title}</h2>
      <p class="muted">This screen is not available in this version yet.</p>
      <p class="muted">${accounts} account(s), ${folders.length} folder(s) signed in.</p>
    </div>
  </section>`;
}
