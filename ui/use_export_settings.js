// The backup screen's settings form: the tab, the format or migration target with the list's
// search text, the options, the output folder and the migration's destination folder, as one
// reducer (reduceSettings). The output folder starts in the Desktop folder (else the home folder)
// once the shell has said where that is; each choice of format or target is logged.
import { useReducer, useEffect, useRef } from "/lib.js";
import { logInfo, openDialog } from "/shell.js";
import { service } from "/bridge.js";
import * as rules from "/export_rules.js";

// The default output folder inside the shell's folder `folder` ("path.desktopDir", ...).
const outputFolderIn = async (folder) =>
  service("path.join", { parts: [await service(folder), rules.OUTPUT_FOLDER_NAME] });

async function defaultOutputPath() {
  try {
    return await outputFolderIn("path.desktopDir");
  } catch (e) {
    console.error("the Desktop folder is unknown", e);
  }
  try {
    return await outputFolderIn("path.homeDir");
  } catch (e) {
    console.error("the home folder is unknown", e);
    return null;
  }
}

export function useExportSettings() {
  const [state, dispatch] = useReducer(rules.reduceSettings, rules.DEFAULT_SETTINGS);
  const mounted = useRef(true);
  const { tab, format, target } = state;

  useEffect(() => {
    logInfo(tab === "export" ? `Format chosen for export: ${format}` : `Email client chosen for migration: ${target}`);
  }, [tab, format, target]);

  useEffect(() => {
    mounted.current = true;
    defaultOutputPath().then((path) => {
      if (path !== null && mounted.current) dispatch({ type: "defaultOutputPath", path });
    });
    return () => (mounted.current = false);
  }, []);

  const setter = (field) => (value) => dispatch({ type: "field", field, value });
  const setOutputPath = setter("outputPath");

  const browse = async () => {
    try {
      const dir = await openDialog({ directory: true, multiple: false });
      if (typeof dir === "string" && dir) setOutputPath(dir);
    } catch (e) {
      console.error("folder chooser", e);
    }
  };

  return {
    ...state,
    chooseTab: (next) => dispatch({ type: "tab", tab: next }),
    setFormat: setter("format"),
    setTarget: setter("target"),
    setSearch: setter("search"),
    updateOptions: (patch) => dispatch({ type: "options", patch }),
    setOutputPath,
    setDestination: setter("destination"),
    browse,
  };
}
