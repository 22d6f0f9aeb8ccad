// "IMAP Server Directory": pick a known server's host, port and security for the manual form.
import { html, useState } from "/lib.js";
import { Icon } from "/icons.js";
import { Modal } from "/modal.js";
import { SERVER_DIRECTORY, directoryIcon } from "/providers.js";

export function ServerDirectory({ onSelect, onClose }) {
  const [search, setSearch] = useState("");
  const needle = search.toLowerCase();
  const rows = SERVER_DIRECTORY.filter(
    (r) => r.name.toLowerCase().includes(needle) || r.host.toLowerCase().includes(needle),
  );
  return html`<${Modal} title="IMAP Server Directory" className="directory-dialog" onClose=${onClose}>
    <div class="search-field">
      <${Icon} name="search" size=${14} />
      <input data-autofocus type="search" placeholder="Search providers..." value=${search}
        onInput=${(e) => setSearch(e.currentTarget.value)} />
    </div>
    <div class="table-wrap directory-table">
      <table>
        <thead><tr><th>Service</th><th>IMAP Host</th><th>Port</th><th>Action</th></tr></thead>
        <tbody>
          ${rows.map(
            (r) => html`<tr key=${r.id} data-id=${r.id}>
              <td><span class="service-cell"><span class="tile-icon" style=${`color:${r.tint}`}>
                <${Icon} name=${directoryIcon(r.id)} size=${14} /></span>${r.name}</span></td>
              <td class="mono">${r.host}</td>
              <td class="mono">${r.port}</td>
              <td><button class="button secondary small" onClick=${() => onSelect(r)}>Select</button></td>
            </tr>`,
          )}
        </tbody>
      </table>
      ${rows.length === 0 && html`<div class="empty-row">No matches</div>`}
    </div>
    <div class="dialog-actions">
      <button class="button secondary" onClick=${onClose}>Close</button>
    </div>
  </${Modal}>`;
}
