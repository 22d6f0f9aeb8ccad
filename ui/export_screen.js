// The backup and migration screen: format or target, the options that make up the filter
// settings, the run over one account or the batch queue (its state in useRun) with its progress
// and controls, and the two scheduling dialogs.
import { html, useState, useEffect, useRef, useCallback } from "/lib.js";
import { Icon } from "/icons.js";
import { invoke, logInfo, openDialog, subscribe } from "/shell.js";
import { service } from "/bridge.js";
import * as rules from "/export_rules.js";
import { DEFAULT_SCHEDULE, scheduledJob } from "/schedule_rules.js";
import { OptionsPanel } from "/export_options.js";
import { BatchProgress, RunProgress, BatchSummary, MoreErrors } from "/export_progress.js";
import { ScheduleDialog } from "/schedule_dialog.js";
import { ActiveSchedules } from "/schedule_list.js";
import { TARGETS, useTargetForms, targetAccount, thunderbirdPath, TargetSignIn } from "/target_signin.js";
import { showAlert } from "/alert_dialog.js";
import { useRun } from "/use_run.js";

const { errorText } = rules;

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
  const [tab, setTab] = useState("export");
  const [format, setFormat] = useState("pst");
  const [target, setTarget] = useState("gmail");
  const [search, setSearch] = useState("");
  const [options, setOptions] = useState(rules.DEFAULT_OPTIONS);
  const [outputPath, setOutputPath] = useState(rules.DEFAULT_OUTPUT_PATH);
  const [destination, setDestination] = useState("Quorvane_Migration");
  const run = useRun();
  const { executing } = run;
  const [dialog, setDialog] = useState(null); // "schedule" | "manage"
  const [schedule, setSchedule] = useState(DEFAULT_SCHEDULE);
  const [jobs, setJobs] = useState([]);
  const [jobsLoading, setJobsLoading] = useState(false);
  const [forms, updateForm] = useTargetForms();
  const mounted = useRef(true);

  const update = useCallback((patch) => setOptions((o) => ({ ...o, ...patch })), []);
  useEffect(() => onExecuting?.(executing), [executing]);

  useEffect(() => {
    logInfo(tab === "export" ? `Format chosen for export: ${format}` : `Email client chosen for migration: ${target}`);
  }, [tab, format, target]);

  useEffect(() => {
    (async () => {
      const inFolder = async (folder) =>
        service("path.join", { parts: [await service(folder), rules.OUTPUT_FOLDER_NAME] });
      let joined;
      try {
        joined = await inFolder("path.desktopDir");
      } catch (e) {
        console.error("the Desktop folder is unknown", e);
        try {
          joined = await inFolder("path.homeDir");
        } catch (e2) {
          console.error("the home folder is unknown", e2);
          return;
        }
      }
      // A path the user typed or chose meanwhile stays.
      if (mounted.current) setOutputPath((p) => (p === rules.DEFAULT_OUTPUT_PATH ? joined : p));
    })();
  }, []);

  const loadJobs = async () => {
    try {
      const list = await invoke("get_scheduled_jobs");
      if (mounted.current) setJobs(Array.isArray(list) ? list : []);
    } catch (e) {
      console.error("get_scheduled_jobs", e);
    }
  };

  useEffect(() => {
    mounted.current = true;
    const stop = subscribe("schedules-updated", () => loadJobs());
    return () => {
      mounted.current = false;
      stop();
    };
  }, []);

  const choose = (next) => {
    setTab(next);
    setSearch("");
  };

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
    const ctx = {
      tab, target, format, outputPath, destination, batch: mode === "batch",
      targetAccount: targetAccount(forms, target),
      thunderbirdPath: thunderbirdPath(forms),
      base: rules.filterBase(options),
    };
    run.start(list, (account) => rules.runCall(account, account.runFolders, ctx), mode === "batch");
  };

  const browse = async () => {
    try {
      const dir = await openDialog({ directory: true, multiple: false });
      if (typeof dir === "string" && dir) setOutputPath(dir);
    } catch (e) {
      console.error("folder chooser", e);
    }
  };

  const saveSchedule = async ({ frequency, cron }) => {
    setDialog(null);
    if (mode === "batch") {
      showAlert("Scheduling is currently only supported for single account mode.");
      return;
    }
    const built = scheduledJob({
      credentials, folders: singleFolders(folders, selectedFolders), tab, target,
      targetAccount: targetAccount(forms, target), thunderbirdPath: thunderbirdPath(forms),
      format, outputPath, destination, base: rules.filterBase(options), frequency, cron, now: Date.now(),
    });
    if (built.error) {
      showAlert(built.error);
      return;
    }
    try {
      await invoke("add_scheduled_job", { job: built.job });
      showAlert(`Migration scheduled successfully! (${frequency})`);
    } catch (e) {
      showAlert(`Failed to schedule: ${errorText(e)}`);
    }
  };

  const openManage = async () => {
    setDialog("manage");
    setJobsLoading(true);
    await loadJobs();
    if (mounted.current) setJobsLoading(false);
  };

  const removeJob = async (id) => {
    try {
      await invoke("remove_scheduled_job", { id });
      setJobs((list) => list.filter((j) => j.id !== id));
    } catch (e) {
      showAlert(`Failed to remove job: ${errorText(e)}`);
    }
  };

  const migration = tab === "migration";
  return html`<section class="screen export-screen" data-tab=${tab}>
    <div class="export-head">
      <div class="screen-head">
        <h2>Export Configuration</h2>
        <p class="muted">Define your export format and advanced filter settings.</p>
      </div>
      <div class="segmented export-tabs" role="tablist">
        <button class=${`segment ${!migration ? "active" : ""}`} role="tab" aria-selected=${!migration}
          data-tab="export" disabled=${executing} onClick=${() => choose("export")}>
          <${Icon} name="download" size=${15} /> Backup to File Formats</button>
        <button class=${`segment ${migration ? "active" : ""}`} role="tab" aria-selected=${migration}
          data-tab="migration" disabled=${executing} onClick=${() => choose("migration")}>
          <${Icon} name="refresh" size=${15} /> Migrate to Email Client</button>
      </div>
    </div>

    <div class="export-body">
      <aside class="card export-list">
        <div class="export-list-head">
          <div class="group-label">${migration ? "Migration Target" : "Output Format"}</div>
          <${ListSearch} value=${search} onInput=${setSearch} disabled=${executing} />
        </div>
        ${migration
          ? html`<${TargetList} search=${search} target=${target} setTarget=${setTarget} disabled=${executing} />`
          : html`<${FormatList} search=${search} format=${format} setFormat=${setFormat} disabled=${executing} />`}
      </aside>
      <div class="export-right">
        ${migration &&
        html`<${TargetSignIn} target=${target} forms=${forms} updateForm=${updateForm} disabled=${executing} />`}
        <${OptionsPanel} tab=${tab} format=${format} options=${options} update=${update}
          outputPath=${outputPath} setOutputPath=${setOutputPath} onBrowse=${browse}
          destination=${destination} setDestination=${setDestination} disabled=${executing} />
      </div>
    </div>

    <div class="export-bottom">
      ${executing && mode === "batch" && run.batch && html`<${BatchProgress} batch=${run.batch} />`}
      ${executing && run.progress &&
      html`<${RunProgress} tab=${tab} progress=${run.progress} paused=${run.paused} moreErrors=${run.moreErrors}
        onPause=${run.pause} onResume=${run.resume} onStop=${run.stop} />`}
      ${run.summary && html`<${BatchSummary} summary=${run.summary} moreErrors=${run.moreErrors} onDismiss=${run.dismissSummary} />`}
      ${!executing && !run.summary &&
      html`<div class="export-actions">
        <${MoreErrors} count=${run.moreErrors} />
        <button class="button secondary" onClick=${() => setDialog("schedule")}>
          <${Icon} name="calendar" size=${15} />Schedule</button>
        <button class="button secondary" title="Manage existing schedules" onClick=${openManage}>
          <${Icon} name="list" size=${15} />Manage</button>
        <button class="button primary execute" onClick=${execute}>
          <${Icon} name=${migration ? "refresh" : "download"} size=${15} />${migration ? "Start Migration" : "Execute Backup"}</button>
      </div>`}
    </div>

    ${dialog === "schedule" &&
    html`<${ScheduleDialog} state=${schedule} setState=${setSchedule} onSave=${saveSchedule}
      onClose=${() => setDialog(null)} />`}
    ${dialog === "manage" &&
    html`<${ActiveSchedules} jobs=${jobs} loading=${jobsLoading} onRemove=${removeJob}
      onClose=${() => setDialog(null)} />`}
  </section>`;
}
