// The batch box of the sign-in sidebar: save the CSV template, import accounts from a CSV file.
import { html, useState } from "/lib.js";
import { Icon } from "/icons.js";
import { messageDialog, saveDialog, openDialog, readTextFile, writeTextFile } from "/shell.js";
import { TEMPLATE, TEMPLATE_NAME, readImport, skippedText } from "/batch_csv.js";
import { showAlert } from "/alert_dialog.js";

const CSV_FILTER = [{ name: "CSV", extensions: ["csv"] }];

async function saveTemplate(onError) {
  let path;
  try {
    path = await saveDialog({ defaultPath: TEMPLATE_NAME, filters: CSV_FILTER });
    if (!path) return;
    await writeTextFile(path, TEMPLATE);
  } catch (e) {
    console.error("the template could not be saved", e);
    onError("Failed to save template file.");
    return;
  }
  messageDialog("Template Downloaded", `The CSV template has been successfully saved to:\n\n${path}`, "info")
    .catch(() => {});
}

export function BatchTools({ onImport, onError }) {
  const [importing, setImporting] = useState(false);
  const importFile = async () => {
    setImporting(true);
    try {
      const path = await openDialog({ multiple: false, filters: CSV_FILTER });
      if (typeof path !== "string") return;
      const result = readImport(await readTextFile(path));
      if (result.accounts.length) onImport(result.accounts);
      const skipped = skippedText(result);
      if (skipped) messageDialog("Rows Skipped", skipped, "warning").catch(() => {});
    } catch (e) {
      console.error("the CSV file could not be imported", e);
      showAlert("Failed to import CSV. Please ensure it follows the template format.");
    } finally {
      setImporting(false);
    }
  };
  return html`<div class="batch-box">
    <div class="batch-box-head">
      <span class="batch-box-title">Batch Queue</span>
      <span class="badge">Sequential Mode</span>
    </div>
    <div class="batch-box-actions">
      <button class="button secondary small" title="Download CSV Template"
        onClick=${() => saveTemplate(onError)}><${Icon} name="download" size=${14} /> Template</button>
      <button class="button secondary small" title="Bulk Import CSV" disabled=${importing}
        onClick=${importFile}><${Icon} name="upload" size=${14} />${importing ? "Importing.." : "Bulk Import"}</button>
    </div>
  </div>`;
}
