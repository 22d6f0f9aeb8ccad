// The backup screen's scheduling: which of its two dialogs is open (reduceSchedules), the schedule
// dialog's settings (kept between openings), and the stored jobs the manage dialog lists, fetched
// on each opening and whenever the program says they changed ("schedules-updated"). Saving and
// removing a job answer in a message box.
import { useReducer, useState, useEffect, useRef } from "/lib.js";
import { invoke, subscribe } from "/shell.js";
import { showAlert } from "/alert_dialog.js";
import { errorText } from "/export_rules.js";
import { DEFAULT_SCHEDULE, NO_SCHEDULES, reduceSchedules } from "/schedule_rules.js";

export function useSchedules() {
  const [state, dispatch] = useReducer(reduceSchedules, NO_SCHEDULES);
  const [schedule, setSchedule] = useState(DEFAULT_SCHEDULE);
  const mounted = useRef(true);

  const loadJobs = async () => {
    try {
      const jobs = await invoke("get_scheduled_jobs");
      if (mounted.current) dispatch({ type: "jobs", jobs });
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

  const openManage = async () => {
    dispatch({ type: "manage" });
    await loadJobs();
    if (mounted.current) dispatch({ type: "loaded" });
  };

  // Closes the schedule dialog and stores the job `build()` gives ({job}), or shows why there is
  // none ({error}).
  const save = async (frequency, build) => {
    dispatch({ type: "close" });
    const built = build();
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

  const remove = async (id) => {
    try {
      await invoke("remove_scheduled_job", { id });
      dispatch({ type: "removed", id });
    } catch (e) {
      showAlert(`Failed to remove job: ${errorText(e)}`);
    }
  };

  return {
    ...state,
    schedule,
    setSchedule,
    openSchedule: () => dispatch({ type: "schedule" }),
    openManage,
    close: () => dispatch({ type: "close" }),
    save,
    remove,
  };
}
