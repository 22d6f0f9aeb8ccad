// The "Advanced Filters" dialog. It edits a draft that the screen keeps between openings; the
// draft holds each date as the text shown and as the filter's "YYYY-MM-DD".
import { html } from "/lib.js";
import { Icon } from "/icons.js";
import { Modal } from "/modal.js";
import { typeDateText, leaveDateText, textFromIso, EMPTY_FILTERS } from "/preview_rules.js";

export const EMPTY_DRAFT = Object.freeze({ ...EMPTY_FILTERS, fromText: "", toText: "" });

// The filters a draft stands for.
export function draftFilters(draft) {
  return { fromDate: draft.fromDate, toDate: draft.toDate, sender: draft.sender, subject: draft.subject };
}

function DateField({ label, name, text, date, onChange }) {
  const textKey = `${name}Text`;
  const dateKey = `${name}Date`;
  const onInput = (e) => {
    const { shown, date: typed } = typeDateText(e.currentTarget.value);
    e.currentTarget.value = shown;
    onChange(typed ? { [textKey]: shown, [dateKey]: typed } : { [textKey]: shown });
  };
  const onBlur = (e) => {
    const done = leaveDateText(e.currentTarget.value);
    if (done) onChange({ [textKey]: done.shown, [dateKey]: done.date });
  };
  const onPick = (e) => {
    const iso = e.currentTarget.value;
    if (iso) onChange({ [textKey]: textFromIso(iso), [dateKey]: iso });
  };
  return html`<div class="filter-date">
    <span class="date-label">${label}</span>
    <input class="input date-text" name=${textKey} placeholder="MM/DD/YYYY" value=${text}
      inputmode="numeric" autocomplete="off" onInput=${onInput} onBlur=${onBlur} />
    <label class="filter-picker" title="Choose a date">
      <${Icon} name="calendar" size=${15} />
      <input type="date" name=${`${name}Picker`} value=${date} onInput=${onPick} onChange=${onPick}
        aria-label=${`${label} date`} />
    </label>
  </div>`;
}

export function FiltersDialog({ draft, setDraft, onApply, onClose }) {
  const change = (part) => setDraft((d) => ({ ...d, ...part }));
  const clearAll = () => {
    setDraft(EMPTY_DRAFT);
    onApply(draftFilters(EMPTY_DRAFT), false);
  };
  return html`<${Modal} title="Advanced Filters" titleIcon=${html`<${Icon} name="filter" />`} onClose=${onClose}
    className="filters-dialog">
    <div class="filter-section">
      <div class="field-label">Date Range</div>
      <div class="date-range">
        <${DateField} label="FR" name="from" text=${draft.fromText} date=${draft.fromDate} onChange=${change} />
        <${DateField} label="TO" name="to" text=${draft.toText} date=${draft.toDate} onChange=${change} />
      </div>
    </div>
    <label class="field">
      <span class="field-label">Sender (From)</span>
      <input class="input" name="sender" value=${draft.sender}
        onInput=${(e) => change({ sender: e.currentTarget.value })} />
    </label>
    <label class="field">
      <span class="field-label">Subject Keywords</span>
      <input class="input" name="subject" placeholder="e.g. invoice, project, meeting" value=${draft.subject}
        onInput=${(e) => change({ subject: e.currentTarget.value })} />
    </label>
    <div class="dialog-actions">
      <button class="button ghost" onClick=${clearAll}>Clear All</button>
      <button class="button primary" onClick=${() => onApply(draftFilters(draft), true)}>Apply Filters</button>
    </div>
  <//>`;
}
