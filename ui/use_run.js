// The run the backup screen shows, as one reducer: whether it goes and is paused, its progress,
// the batch line, the batch summary, and the count of its error events after the first. A run is
// started here ("own"), one account after another, or found going ("watched": started before a
// reload, or a scheduled job) and then followed until the progress record says it has ended. A
// watched run is worded by the tab of its kind as the progress record names it (`runTab`), an own
// run by the screen's tab.
import { useReducer, useEffect, useRef } from "/lib.js";
import { invoke, subscribe } from "/shell.js";
import { showAlert } from "/alert_dialog.js";
import * as rules from "/export_rules.js";

const STARTING = { current: 0, total: 1, folder: "Initializing..." };
// How often a run this screen did not start is checked for its end.
const WATCH_MS = 1000;

const IDLE = { executing: false, paused: false, progress: null, runTab: null, batch: null, summary: null, moreErrors: 0 };

// The tab whose wording a run of the record's kind takes; null when the record does not say (a
// back end that does not name it).
const tabOfKind = (kind) => (kind === "migration" || kind === "export" ? kind : null);

function reduce(state, action) {
  switch (action.type) {
    case "start": // an own run also puts the last batch summary away
      return { ...state, executing: true, paused: false, progress: action.progress, moreErrors: 0,
        runTab: action.runTab ?? null, summary: action.own ? null : state.summary };
    case "end":
      return { ...state, executing: false, paused: false, progress: null, runTab: null, batch: null };
    case "progress":
      return { ...state, progress: action.progress, runTab: action.runTab ?? state.runTab };
    case "batch":
      return { ...state, batch: action.batch };
    case "paused":
      return { ...state, paused: action.paused };
    case "moreErrors":
      return { ...state, moreErrors: action.count };
    case "summary":
      return { ...state, summary: action.summary };
    default:
      return state;
  }
}

export function useRun() {
  const [state, dispatch] = useReducer(reduce, IDLE);
  // The run in progress: its kind, its stop and error flags and its count of error events.
  const run = useRef(null);
  const watchTimer = useRef(null);
  const mounted = useRef(true);

  const endRun = () => {
    clearInterval(watchTimer.current);
    watchTimer.current = null;
    run.current = null;
    if (mounted.current) dispatch({ type: "end" });
  };

  // A run that this screen did not start (before a reload, or a scheduled job): shown until the
  // progress record says it has ended.
  const watch = (record) => {
    if (run.current || !record?.is_running) return;
    run.current = { kind: "watched", stop: false, exportError: false, errors: 0 };
    dispatch({ type: "start", progress: record.current || record.total ? record : STARTING,
      runTab: tabOfKind(record.kind) });
    watchTimer.current = setInterval(async () => {
      try {
        const now = await invoke("get_current_progress");
        if (run.current?.kind !== "watched") return;
        if (!now?.is_running) endRun();
      } catch (e) {
        console.error("get_current_progress", e);
      }
    }, WATCH_MS);
  };

  const checkRunning = async () => {
    try {
      watch(await invoke("get_current_progress"));
    } catch (e) {
      console.error("get_current_progress", e);
    }
  };

  useEffect(() => {
    mounted.current = true;
    checkRunning();
    const stops = [
      subscribe("migration-progress", ({ payload }) => {
        if (!run.current) {
          checkRunning();
          return;
        }
        if (payload)
          dispatch({ type: "progress", progress: { current: payload.current, total: payload.total, folder: payload.folder },
            runTab: run.current.kind === "watched" ? tabOfKind(payload.kind) : null });
      }),
      // A run's first error is shown; the ones after it are counted (a folder that cannot be
      // written gives one per message).
      subscribe("export-error", ({ payload }) => {
        const text = rules.errorText(payload);
        const current = run.current;
        if (current && !rules.isWarning(text)) current.exportError = true;
        if (current && current.errors++ > 0) {
          if (mounted.current) dispatch({ type: "moreErrors", count: current.errors - 1 });
          return;
        }
        showAlert(`Export Error: ${text}`);
      }),
    ];
    return () => {
      mounted.current = false;
      stops.forEach((stop) => stop());
      clearInterval(watchTimer.current);
    };
  }, []);

  // Runs the accounts one after another; `callOf(account)` gives the command to call
  // ({command, args}) or why it cannot run ({error}). A batch ends with its summary, one account
  // with its result in a message (none after an error event or a stop).
  const start = async (accounts, callOf, batch) => {
    const own = { kind: "own", stop: false, exportError: false, errors: 0 };
    run.current = own;
    dispatch({ type: "start", progress: STARTING, own: true });
    const results = [];
    for (let i = 0; i < accounts.length && !own.stop; i++) {
      const account = accounts[i];
      const email = rules.accountAddress(account);
      dispatch({ type: "batch", batch: { current: i + 1, total: accounts.length, email } });
      const call = callOf(account);
      try {
        if (call.error) throw call.error;
        await invoke(call.command, call.args);
        results.push({ email, status: "success" });
      } catch (e) {
        results.push({ email, status: "error", message: rules.errorText(e) });
      }
    }
    const stopped = own.stop;
    const exportError = own.exportError;
    endRun();
    if (stopped || !mounted.current) return;
    if (batch) {
      dispatch({ type: "summary", summary: results });
    } else if (!exportError) {
      const [result] = results;
      showAlert(result.status === "error" ? `Operation failed: ${result.message}` : "Operation completed successfully!");
    }
  };

  const pause = () =>
    invoke("pause_migration")
      .then(() => dispatch({ type: "paused", paused: true }))
      .catch((e) => console.error("pause_migration", e));
  const resume = () =>
    invoke("resume_migration")
      .then(() => dispatch({ type: "paused", paused: false }))
      .catch((e) => console.error("resume_migration", e));
  const stop = () => {
    const current = run.current;
    if (current) current.stop = true;
    invoke("stop_migration").catch((e) => {
      console.error("stop_migration", e);
      if (current) current.stop = false;
    });
  };
  const dismissSummary = () => dispatch({ type: "summary", summary: null });

  return { ...state, start, pause, resume, stop, dismissSummary };
}
