// "Confirm Exit": keep the program in the tray or end it. The backdrop and the cross only close
// the dialog.
import { html } from "/lib.js";
import { Icon } from "/icons.js";
import { Modal } from "/modal.js";
import { invoke } from "/shell.js";

export function ExitDialog({ onClose }) {
  const minimize = () => {
    invoke("minimize_to_tray").catch(() => {});
    onClose();
  };
  const exit = () => {
    invoke("exit_app").catch(() => {});
  };
  return html`<${Modal} title="Confirm Exit" className="exit-dialog" onClose=${onClose}
    titleIcon=${html`<span class="warning-sign"><${Icon} name="warning" size=${18} /></span>`}>
    <p class="dialog-text">Are you sure you want to exit? Any active backup or unsaved progress will be stopped. You can also minimize the app to the system tray.</p>
    <div class="dialog-actions">
      <button class="button secondary" data-autofocus onClick=${minimize}>Minimize to Tray</button>
      <button class="button danger" onClick=${exit}>Exit Application</button>
    </div>
  </${Modal}>`;
}
