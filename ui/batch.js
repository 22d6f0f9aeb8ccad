// The batch queue screen: the queued accounts, to check and prune before the run.
import { html } from "/lib.js";
import { Icon } from "/icons.js";

function ProviderPicture({ id }) {
  const fallback = (e) => {
    if (!e.currentTarget.src.endsWith("/imap.svg")) e.currentTarget.src = "/imap.svg";
  };
  return html`<img src=${`/${id}.svg`} alt="" width="24" height="24" onError=${fallback} />`;
}

export function BatchScreen({ queue, onRemove, onClear, onAdd }) {
  return html`<section class="screen batch">
    <div class="screen-head">
      <h2><${Icon} name="users" size=${20} /> Batch Queue Management</h2>
      <p class="muted">Manage multiple account sources for bulk processing.</p>
    </div>
    ${queue.length === 0
      ? html`<div class="empty-state card">
          <span class="empty-icon"><${Icon} name="users" size=${32} /></span>
          <h3>No Accounts Added Yet</h3>
          <p class="muted">Add accounts manually from the auth screen or use a CSV file to import multiple credentials at once.</p>
          <button class="button primary" onClick=${onAdd}>Go to Authentication</button>
        </div>`
      : html`<div class="card queue-card">
          <div class="card-head">
            <div class="card-title">Queued Accounts <span class="count">${queue.length}</span></div>
            <button class="button danger-ghost small" onClick=${onClear}>
              <${Icon} name="trash" size=${14} /> Clear All</button>
          </div>
          <div class="table-wrap">
            <table class="queue-table">
              <thead><tr><th>Provider</th><th>Email Identity</th><th>Server Details</th><th class="actions">Actions</th></tr></thead>
              <tbody>
                ${queue.map(
                  (a, i) => html`<tr>
                    <td><span class="provider-cell"><${ProviderPicture} id=${a.provider} />${a.provider}</span></td>
                    <td class="email-cell">${a.email}</td>
                    <td><div class="mono">${a.credentials?.server}:${a.credentials?.port}</div>
                      <div class=${a.credentials?.useSsl ? "secure" : "insecure"}>
                        ${a.credentials?.useSsl ? "SSL Secured" : "Unsecured"}</div></td>
                    <td class="actions"><button class="icon-button danger" title="Remove" aria-label="Remove"
                      onClick=${() => onRemove(i)}><${Icon} name="trash" size=${15} /></button></td>
                  </tr>`,
                )}
              </tbody>
            </table>
          </div>
        </div>`}
  </section>`;
}
