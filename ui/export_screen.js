// The backup and migration screen: format or target, the options that make up the filter
// settings (their state in useExportSettings), the run over one account or the batch queue (in
// useRun) with its progress and controls, and the two scheduling dialogs (in useSchedules).
import { html, useEffect } from "/lib.js";
import { Icon } from "/icons.js";
import { logInfo } from "/shell.js";
import * as rules from "/export_rules.js";
import { scheduledJob } from "/schedule_rules.js";
import { OptionsPanel } from "/export_options.js";
import { BatchProgress, RunProgress, BatchSummary, MoreErrors } from "/export_progress.js";
import { ScheduleDialog } from "/schedule_dialog.js";
import { ActiveSchedules } from "/schedule_list.js";
import { TARGETS, useTargetForms, targetAccount, thunderbirdPath, TargetSignIn } from "/target_signin.js";
import { showAlert } from "/alert_dialog.js";
import { useRun } from "/use_run.js";
import { useExportSettings } from "/use_export_settings.js";
import { useSchedules } from "/use_schedules.js";

function ListSearch({ value, onInput, disabled }) {
  return html`<div class="search-field">
    <${Icon} name="search" size=${15} />
    <input name="listSearch" value=${value} placeholder="Search..." autocomplete="off" spellcheck="false"
      disabled=${disabled} onInput=${(e) => onInput(e.currentTarget.value)} />
    ${value &&
    html`<button class="icon-button clear-search" title="Clear" aria-label="Clear" disabled=${disabled}
      onClick=${() => onInput("")}><${Icon} name="close" size=${14} /></button>`}
  </div>`;
}

function FormatList({ search, format, setFormat, disabled }) {
  const q = search.toLowerCase();
  const shown = rules.EXPORT_FORMATS.filter(
    (f) => f.label.toLowerCase().includes(q) || f.id.includes(q) || f.extension.includes(q),
  );
  return html`<div class="format-grid">
    ${shown.map(
      (f) => html`<button class=${`format-item ${f.id === format ? "selected" : ""}`} data-format=${f.id}
        title=${f.label} disabled=${disabled} onClick=${() => setFormat(f.id)}>
        <img src=${`/${f.icon}`} alt="" width="30" height="30" />
        <span>${f.extension.slice(1)}</span>
      </button>`,
    )}
  </div>`;
}

function TargetList({ search, target, setTarget, disabled }) {
  const q = search.toLowerCase();
  const shown = TARGETS.filter((t) => t.label.toLowerCase().includes(q) || t.id.toLowerCase().includes(q));
  return html`<div class="target-list">
    ${shown.map(
      (t) => html`<button class=${`provider target-item ${t.id === target ? "selected" : ""}`} data-target=${t.id}
        disabled=${disabled} onClick=${() => setTarget(t.id)}>
        <img src=${`/${t.icon}`} alt="" width="24" height="24" />
        <span>${t.label}</span>
      </button>`,
    )}
  </div>`;
}

// Single mode hands the ticked folder names, and the folder records when the frame has them.
function singleFolders(folders, selectedFolders) {
  return Array.isArray(folders) ? folders.filter((f) => f.isSelected) : selectedFolders ?? [];
}

export function ExportScreen({ mode, queue, credentials, selectedFolders, folders, onExecuting }) {
  const run = useRun();
  const { executing } = run;
  const [forms, updateForm] = useTargetForms();
  useEffect(() => onExecuting?.(executing), [executing]);
  const settings = useExportSettings();
  const { tab, format, target, search, options, outputPath, destination } = settings;
  const schedules = useSchedules();

  // What a run and a scheduled job take from the settings and the target's sign-in.
  const chosen = () => ({
    tab, target, format, outputPath, destination,
    targetAccount: targetAccount(forms, target),
    thunderbirdPath: thunderbirdPath(forms),
    base: rules.filterBase(options),
  });

  const accounts = () =>
    mode === "batch"
      ? queue.map((a) => ({ ...a, runFolders: a.folders ?? [] }))
      : [{ credentials, email: credentials?.user, runFolders: singleFolders(folders, selectedFolders) }];

  const execute = () => {
    logInfo(`User clicked execute. Mode: ${mode}. Tab: ${tab}.`);
    const list = accounts();
    if (list.length === 0) {
      showAlert("No accounts selected for backup.");
      return;
    }
    const dateProblem = rules.dateRangeProblem(options);
    if (dateProblem) {
      showAlert(dateProblem);
      return;
    }
    const ctx = { ...chosen(), batch: mode === "batch" };
    run.start(list, (account) => rules.runCall(account, account.runFolders, ctx), mode === "batch");
  };

  const saveSchedule = ({ frequency, cron }) =>
    schedules.save(frequency, () => {
      if (mode === "batch") return { error: "Scheduling is currently only supported for single account mode." };
      const dateProblem = rules.dateRangeProblem(options);
      if (dateProblem) return { error: dateProblem };
      return scheduledJob({
        ...chosen(), credentials, folders: singleFolders(folders, selectedFolders), frequency, cron, now: Date.now(),
      });
    });

  const migration = tab === "migration";
  return html`<section class="screen export-screen" data-tab=${tab}>
    <div class="export-head">
      <div class="screen-head">
        <h2>Export Configuration</h2>
        <p class="muted">Define your export format and advanced filter settings.</p>
      </div>
      <div class="segmented export-tabs" role="tablist">
        <button class=${`segment ${!migration ? "active" : ""}`} role="tab" aria-selected=${!migration}
          data-tab="export" disabled=${executing} onClick=${() => settings.chooseTab("export")}>
          <${Icon} name="download" size=${15} /> Backup to File Formats</button>
        <button class=${`segment ${migration ? "active" : ""}`} role="tab" aria-selected=${migration}
          data-tab="migration" disabled=${executing} onClick=${() => settings.chooseTab("migration")}>
          <${Icon} name="refresh" size=${15} /> Migrate to Email Client</button>
      </div>
    </div>

    <div class="export-body">
      <aside class="card export-list">
        <div class="export-list-head">
          <div class="group-label">${migration ? "Migration Target" : "Output Format"}</div>
          <${ListSearch} value=${search} onInput=${settings.setSearch} disabled=${executing} />
        </div>
        ${migration
          ? html`<${TargetList} search=${search} target=${target} setTarget=${settings.setTarget} disabled=${executing} />`
          : html`<${FormatList} search=${search} format=${format} setFormat=${settings.setFormat} disabled=${executing} />`}
      </aside>
      <div class="export-right">
        ${migration &&
        html`<${TargetSignIn} target=${target} forms=${forms} updateForm=${updateForm} disabled=${executing} />`}
        <${OptionsPanel} tab=${tab} format=${format} options=${options} update=${settings.updateOptions}
          outputPath=${outputPath} setOutputPath=${settings.setOutputPath} onBrowse=${settings.browse}
          destination=${destination} setDestination=${settings.setDestination} disabled=${executing} />
      </div>
    </div>

    <div class="export-bottom">
      ${executing && mode === "batch" && run.batch && html`<${BatchProgress} batch=${run.batch} />`}
      ${executing && run.progress &&
      html`<${RunProgress} tab=${run.runTab ?? tab} progress=${run.progress} paused=${run.paused} moreErrors=${run.moreErrors}
        onPause=${run.pause} onResume=${run.resume} onStop=${run.stop} />`}
      ${run.summary && html`<${BatchSummary} summary=${run.summary} moreErrors=${run.moreErrors} onDismiss=${run.dismissSummary} />`}
      ${!executing && !run.summary &&
      html`<div class="export-actions">
        <${MoreErrors} count=${run.moreErrors} />
        <button class="button secondary" onClick=${schedules.openSchedule}>
          <${Icon} name="calendar" size=${15} />Schedule</button>
        <button class="button secondary" title="Manage existing schedules" onClick=${schedules.openManage}>
          <${Icon} name="list" size=${15} />Manage</button>
        <button class="button primary execute" onClick=${execute}>
          <${Icon} name=${migration ? "refresh" : "download"} size=${15} />${migration ? "Start Migration" : "Execute Backup"}</button>
      </div>`}
    </div>

    ${schedules.dialog === "schedule" &&
    html`<${ScheduleDialog} state=${schedules.schedule} setState=${schedules.setSchedule} onSave=${saveSchedule}
      onClose=${schedules.close} />`}
    ${schedules.dialog === "manage" &&
    html`<${ActiveSchedules} jobs=${schedules.jobs} loading=${schedules.loading} onRemove=${schedules.remove}
      onClose=${schedules.close} />`}
  </section>`;
}
