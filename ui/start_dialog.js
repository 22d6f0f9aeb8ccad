// "Select Backup Mode": shown at start; the only way on is a choice.
import { html } from "/lib.js";
import { Icon } from "/icons.js";
import { Modal } from "/modal.js";

export function StartDialog({ onChoose }) {
  return html`<${Modal} title="Select Backup Mode" className="start-dialog">
    <p class="muted">Choose how you want to backup your emails.</p>
    <div class="mode-choices">
      <button class="mode-choice" data-mode="single" onClick=${() => onChoose("single")}>
        <span class="mode-icon"><${Icon} name="user" size=${26} /></span>
        <span class="mode-name">One to One</span>
        <span class="mode-text">Backup individual accounts.</span>
      </button>
      <button class="mode-choice" data-mode="batch" onClick=${() => onChoose("batch")}>
        <span class="mode-icon"><${Icon} name="users" size=${26} /></span>
        <span class="mode-name">Batch Backup</span>
        <span class="mode-text">Backup multiple accounts.</span>
      </button>
    </div>
  </${Modal}>`;
}
