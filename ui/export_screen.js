// The backup and migration screen: format or target, the options that make up the filter
// settings, the run over one account or the batch queue with its progress and controls.
import { html } from "/lib.js";

export function ExportScreen({ mode, queue, selectedFolders }) {
  const accounts = mode === "batch" ? queue.length : 1;
  return html`<section class="screen export-screen">
    <div class="empty-state">
      <h2>Export Configuration</h2>
      <p class="muted">${accounts} account(s), ${selectedFolders.length} folder(s) chosen.</p>
    </div>
  </section>`;
}
