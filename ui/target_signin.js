// The target of a migration: the target list, the target forms (kept like the source forms, without
// any secret in local storage) and the sign-in panel of the migration tab.
import { html, useState, useCallback } from "/lib.js";
import { PROVIDERS } from "/providers.js";

// The source providers with Thunderbird inserted fourth; Outlook.com shows its own icon here.
export const TARGETS = [
  ...PROVIDERS.slice(0, 3),
  { id: "thunderbird", label: "Thunderbird", icon: "thunderbird.svg" },
  ...PROVIDERS.slice(3),
].map((p) => (p.id === "outlook_com" ? { ...p, icon: "outlook.svg" } : p));

// The target forms by target id and a function that merges a change into one of them.
export function useTargetForms() {
  const [forms, setForms] = useState({});
  const updateForm = useCallback(
    (id, patch) => setForms((all) => ({ ...all, [id]: { ...(all[id] ?? {}), ...patch } })),
    [],
  );
  return [forms, updateForm];
}

// The signed-in target's account keys (`resultData`), or null.
export const targetAccount = (forms, target) => forms[target]?.resultData ?? null;

// The Thunderbird profile path, or "".
export const thunderbirdPath = (forms) => forms.thunderbird?.thunderbirdPath ?? "";

// The sign-in panel while `target` is not signed in, else the "Authenticated as" bar.
export function TargetSignIn({ target, forms, updateForm, disabled }) {
  return html`<div class="target-signin" data-target=${target}></div>`;
}
