// What the sign-in screen shows before a provider is chosen: the four steps of the mode.
import { html } from "/lib.js";

const STEPS = {
  single: [
    ["Select Source", "Choose an email provider from the left sidebar to connect your account."],
    ["Authenticate", "Login securely using OAuth or provide manual IMAP server details."],
    ["Preview Data", "Browse folder tree, preview messages and select items for export."],
    ["Process Data", "Select folders and choose your preferred output format for export."],
  ],
  batch: [
    ["Authenticate Accounts", "Login securely or use bulk import to add multiple accounts to your queue."],
    ["Account Review", "Manage and verify your connected accounts in the batch queue before proceeding."],
    ["Data Preview", "Browse and select specific folders or emails you wish to backup or migrate."],
    ["Export or Migrate", "Choose your destination format and start the secure transfer process."],
  ],
};
const COLOURS = ["#d2e88d", "#8cbcab", "#5a7d65", "#f6c352"];

export function Welcome({ batch }) {
  const steps = STEPS[batch ? "batch" : "single"];
  return html`<div class="welcome">
    <img src="/logo.png" alt="" width="64" height="64" />
    <h2>Ready to Migrate or Backup Your Email Clients Data?</h2>
    <p class="muted">Follow these simple steps to begin your professional email backup or migration process.</p>
    <div class="flow-label"><span>Process</span><span class="flow-line"></span><span>Flow</span></div>
    <ol class="steps">
      ${steps.map(
        ([title, text], i) => html`<li class="step">
          <span class="step-number" style=${`background:${COLOURS[i]}`}>${i + 1}</span>
          <div><div class="step-title">${title}</div><div class="step-text">${text}</div></div>
        </li>`,
      )}
    </ol>
    <p class="welcome-hint">${batch ? "Add accounts to your queue to continue" : "Select a provider on the left to start"}</p>
  </div>`;
}
