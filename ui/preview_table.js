// The message table of the open folder, its columns by folder kind, the status line and the
// marker whose visibility asks for the next page.
import { html } from "/lib.js";
import { tableFor, sizeCell } from "/preview_rules.js";
import { onActivateKey } from "/keys.js";

function Cell({ value }) {
  if (value && typeof value === "object")
    return html`<td class="date-cell"><div>${value.date}</div>${value.time && html`<div class="muted">${value.time}</div>`}</td>`;
  return html`<td title=${value}>${value}</td>`;
}

export function MessageTable({ folder, rows, status, markerRef, scrollRef, onOpen }) {
  const table = tableFor(folder);
  return html`<div class="message-table-wrap" ref=${scrollRef}>
    <table class=${`message-table kind-${table.kind}`}>
      <thead><tr>${table.headers.map((h) => html`<th key=${h}>${h}</th>`)}</tr></thead>
      <tbody>
        ${rows.map(
          (r) => html`<tr key=${r.id} data-id=${r.id} tabindex="0" onClick=${() => onOpen(r)}
            onKeyDown=${onActivateKey(() => onOpen(r))}>
            ${table.cells(r).map((v, i) => html`<${Cell} key=${i} value=${v} />`)}
            <td class="size-cell">${sizeCell(r.size)}</td>
          </tr>`,
        )}
      </tbody>
    </table>
    ${status && html`<div class="table-status">${status}</div>`}
    <div class="page-marker" ref=${markerRef} aria-hidden="true"></div>
  </div>`;
}
