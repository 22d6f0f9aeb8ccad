// The dialog "Active Schedules": the stored jobs as cards, each removable after a confirmation. A
// job whose expression the back end refuses (typed into the file by hand) says so on its card.
import { html, useState } from "/lib.js";
import { Icon } from "/icons.js";
import { Modal } from "/modal.js";
import { jobCard } from "/schedule_rules.js";
import { decodeFolderName } from "/folder_names.js";

function JobCard({ job, onRemove }) {
  const [confirming, setConfirming] = useState(false);
  const [removing, setRemoving] = useState(false);
  const card = jobCard(job);
  const confirm = async () => {
    setRemoving(true);
    try {
      await onRemove(job.id);
    } finally {
      setRemoving(false);
      setConfirming(false);
    }
  };
  return html`<div class="job-card" data-job=${job.id}>
    <div class="job-head">
      <span class="job-icon"><${Icon} name=${job.is_export ? "download" : "refresh"} size=${16} /></span>
      <div class="job-titles">
        <div class="job-title">${card.title}</div>
        <div class="job-when mono">${card.schedule}</div>
      </div>
      ${card.lastStatus &&
      html`<div class=${`job-last ${job.last_status === "Success" ? "ok" : "failed"}`}>
        <span class="job-last-status">${card.lastStatus}</span>
        <span class="job-last-run">${card.lastRun}</span>
      </div>`}
      <div class="job-actions">
        ${confirming
          ? html`<button class="button secondary small" disabled=${removing} onClick=${() => setConfirming(false)}>Cancel</button>
              <button class="button danger small" disabled=${removing} onClick=${confirm}>Confirm</button>`
          : html`<button class="icon-button danger" title="Remove Schedule" aria-label="Remove Schedule"
              onClick=${() => setConfirming(true)}><${Icon} name="trash" size=${15} /></button>`}
      </div>
    </div>
    ${job.schedule_error && html`<div class="job-error">Not scheduled: ${job.schedule_error}</div>`}
    <div class="job-route">
      <div class="job-end"><span class="job-end-label">Source</span><span class="job-end-value">${card.source}</span></div>
      <span class="job-arrow"><${Icon} name="arrowRight" size=${15} /></span>
      <div class="job-end"><span class="job-end-label">${card.to.label}</span>
        <span class="job-end-value" title=${card.to.value}>${card.to.value}</span></div>
    </div>
    ${(card.folders.length > 0 || card.more) &&
    html`<div class="job-folders">
      ${card.folders.map((f) => html`<span class="folder-chip">${decodeFolderName(f)}</span>`)}
      ${card.more && html`<span class="folder-chip more">${card.more}</span>`}
    </div>`}
  </div>`;
}

export function ActiveSchedules({ jobs, loading, onRemove, onClose }) {
  return html`<${Modal} title="Active Schedules" className="schedules-dialog"
    titleIcon=${html`<span class="title-icon"><${Icon} name="calendar" size=${18} /></span>`} onClose=${onClose}>
    <div class="job-list">
      ${loading
        ? html`<div class="job-empty">Loading tasks...</div>`
        : jobs.length === 0
          ? html`<div class="job-empty">No active schedules found</div>`
          : jobs.map((job) => html`<${JobCard} key=${job.id} job=${job} onRemove=${onRemove} />`)}
    </div>
    <div class="schedules-foot">
      <span class="muted"><${Icon} name="info" size=${13} />Ensure the application remains running in the background for tasks to execute.</span>
      <button class="button secondary" onClick=${onClose}>Close</button>
    </div>
  </${Modal}>`;
}
