// The bottom area of the backup screen while and after a run: the batch line, the run's progress
// with pause, resume and stop, the batch summary, and the count of a run's errors after its first.
// The controls keep their place at the right end whatever the counters beside them show.
import { html } from "/lib.js";
import { Icon } from "/icons.js";
import { progressText, share } from "/export_rules.js";

function Bar({ current, total, className = "" }) {
  return html`<div class=${`bar ${className}`}>
    <div class="bar-fill" style=${`width: ${share(current, total)}%`}></div>
  </div>`;
}

export function BatchProgress({ batch }) {
  return html`<div class="batch-progress">
    <div class="progress-row">
      <span class="progress-title">Overall Batch Progress (${batch.current} / ${batch.total})</span>
      <span class="progress-account">Current Account: ${batch.email}</span>
    </div>
    <${Bar} current=${batch.current} total=${batch.total} className="bar-batch" />
  </div>`;
}

// The errors of a run after the first one (which was shown in a message): counted, not shown.
export function MoreErrors({ count }) {
  if (!count) return null;
  const text = `${count} more ${count === 1 ? "error" : "errors"}, see the log`;
  return html`<span class="more-errors" role="status" title=${text}>
    <${Icon} name="warning" size=${14} /><span>${text}</span></span>`;
}

export function RunProgress({ tab, progress, paused, moreErrors, onPause, onResume, onStop }) {
  const noun = tab === "migration" ? "Migration" : "Export";
  return html`<div class="run-progress">
    <div class="progress-row">
      <span class="progress-title" title=${progressText(tab, progress, paused)}>
        ${progressText(tab, progress, paused)}</span>
      <${MoreErrors} count=${moreErrors} />
      <span class="progress-count">${progress.current} / ${progress.total}</span>
      <span class="progress-controls">
        ${paused
          ? html`<button class="icon-button run-control" title=${`Resume ${noun}`} aria-label=${`Resume ${noun}`}
              onClick=${onResume}><${Icon} name="play" size=${15} /></button>`
          : html`<button class="icon-button run-control" title=${`Pause ${noun}`} aria-label=${`Pause ${noun}`}
              onClick=${onPause}><${Icon} name="pause" size=${15} /></button>`}
        <button class="icon-button run-control danger" title=${`Stop ${noun}`} aria-label=${`Stop ${noun}`}
          onClick=${onStop}><${Icon} name="stop" size=${15} /></button>
      </span>
    </div>
    <${Bar} current=${progress.current} total=${progress.total} className=${paused ? "paused" : ""} />
  </div>`;
}

export function BatchSummary({ summary, moreErrors, onDismiss }) {
  return html`<div class="card batch-summary">
    <div class="summary-head">
      <span class="card-title"><${Icon} name="list" size=${16} />Batch Processing Summary</span>
      <${MoreErrors} count=${moreErrors} />
      <button class="button secondary small" onClick=${onDismiss}>Dismiss Summary</button>
    </div>
    <div class="summary-rows">
      ${summary.map(
        (row) => html`<div class="summary-row">
          <span class="summary-email">${row.email}</span>
          ${row.status === "success"
            ? html`<span class="summary-status ok"><${Icon} name="check" size=${14} />Success</span>`
            : html`<span class="summary-status failed" title=${row.message || "Failed"}>
                <${Icon} name="warning" size=${14} /><span>${row.message || "Failed"}</span></span>`}
        </div>`,
      )}
    </div>
  </div>`;
}
