// The dialog "Schedule Migration": how often and when a backup or migration runs unattended, as a
// six-field cron expression with a summary line.
import { html } from "/lib.js";
import { Icon } from "/icons.js";
import { Modal } from "/modal.js";
import * as rules from "/schedule_rules.js";

function CronGuide() {
  const examples = [
    ["0 0 10 * * *", "Every Day at 10:00 AM"],
    ["0 30 23 * * 1", "Every Monday at 11:30 PM"],
    ["0 0 12 1 * *", "1st of Month at 12:00 PM"],
  ];
  return html`<span class="cron-info" tabindex="0" aria-label="Cron Expression Guide">
    <${Icon} name="info" size=${14} />
    <span class="cron-guide" role="tooltip">
      <strong class="cron-guide-title">Cron Expression Guide</strong>
      <span class="cron-guide-label">Order of Fields (6 total):</span>
      <span class="cron-fields">
        ${["Sec", "Min", "Hour", "Day", "Month", "DayOfWeek"].map((f) => html`<span class="cron-field">${f}</span>`)}
      </span>
      <span class="cron-guide-label">Common Examples:</span>
      ${examples.map(([expr, text]) => html`<span class="cron-example"><code>${expr}</code><span>${text}</span></span>`)}
      <span class="cron-note"><code>*</code> means "Every" (e.g., * in Hour means every hour)</span>
    </span>
  </span>`;
}

export function ScheduleDialog({ state, setState, onSave, onClose }) {
  const set = (patch) => setState((s) => ({ ...s, ...patch }));
  const cron = rules.cronExpression(state);
  const [before, bold, after] = rules.summaryParts(state);
  const custom = state.frequency === "Custom";
  return html`<${Modal} title="Schedule Migration" className="schedule-dialog"
    titleIcon=${html`<span class="title-icon"><${Icon} name="calendar" size=${18} /></span>`} onClose=${onClose}>
    <div class="schedule-body">
      <div class="field">
        <span class="field-label"><${Icon} name="refresh" size=${13} /> Recurring Frequency</span>
        <div class="segmented frequency-choice" role="group">
          ${rules.FREQUENCIES.map(
            (f) => html`<button type="button" class=${`segment ${state.frequency === f ? "active" : ""}`}
              aria-pressed=${state.frequency === f} onClick=${() => set({ frequency: f })}>${f}</button>`,
          )}
        </div>
      </div>
      ${!custom &&
      html`<div class="field-row schedule-row">
        <label class="field">
          <span class="field-label"><${Icon} name="clock" size=${13} /> Preferred Time</span>
          <input class="input" type="time" name="time" value=${state.time}
            onInput=${(e) => set({ time: e.currentTarget.value })} />
        </label>
        ${state.frequency === "Weekly" &&
        html`<label class="field">
          <span class="field-label">Day of Week</span>
          <select class="input" name="weekday" value=${state.weekday}
            onChange=${(e) => set({ weekday: e.currentTarget.value })}>
            ${rules.WEEKDAY_CHOICES.map(([label, value]) => html`<option value=${value}>${label}</option>`)}
          </select>
        </label>`}
        ${state.frequency === "Monthly" &&
        html`<label class="field">
          <span class="field-label">Day of Month</span>
          <input class="input" type="number" name="dayOfMonth" min="1" max="31" value=${state.dayOfMonth}
            onInput=${(e) => set({ dayOfMonth: e.currentTarget.value })} />
        </label>`}
      </div>`}
      ${custom &&
      html`<label class="field">
        <span class="field-label cron-label"><${Icon} name="terminal" size=${13} /> Cron Expression<${CronGuide} /></span>
        <input class="input mono" name="custom" value=${state.custom} placeholder="0 0 0 * * *" spellcheck="false"
          autocomplete="off" onInput=${(e) => set({ custom: e.currentTarget.value })} />
        <span class="field-hint">Format: second minute hour day month weekday</span>
      </label>`}
      <div class="schedule-summary">
        <span class="group-label">Scheduled Summary</span>
        <p class="summary-line">${before}<strong>${bold}</strong>${after}</p>
      </div>
    </div>
    <div class="dialog-actions">
      <button class="button secondary" onClick=${onClose}>Cancel</button>
      <button class="button primary save-schedule" disabled=${cron === null}
        onClick=${() => onSave({ frequency: state.frequency, cron })}><${Icon} name="check" size=${15} /> Save Schedule</button>
    </div>
  </${Modal}>`;
}
