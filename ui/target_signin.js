// The target of a migration: the target list, the target forms (kept like the source forms, without
// any secret in local storage) and the sign-in panel of the migration tab. The forms, the presets,
// the server directory and the browser sign-in are the source sign-in's own.
import { html, useState, useEffect, useCallback } from "/lib.js";
import { Icon } from "/icons.js";
import { invoke, openDialog } from "/shell.js";
import { PROVIDERS, newForm } from "/providers.js";
import { formStore } from "/form_store.js";
import { useSignIn } from "/use_signin.js";
import { SignInForm } from "/signin_form.js";
import { ServerDirectory } from "/server_directory.js";
import { showAlert } from "/alert_dialog.js";

// The source providers with Thunderbird inserted fourth; Outlook.com shows its own icon here.
export const TARGETS = [
  ...PROVIDERS.slice(0, 3),
  { id: "thunderbird", label: "Thunderbird", icon: "thunderbird.svg" },
  ...PROVIDERS.slice(3),
].map((p) => (p.id === "outlook_com" ? { ...p, icon: "outlook.svg" } : p));

const targetById = (id) => TARGETS.find((t) => t.id === id);

const message = (e) => String(e?.message ?? e);
const isMap = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

function newTargetForm() {
  const { loginData, ...form } = newForm();
  return { ...form, thunderbirdPath: "", resultData: null };
}

// A target form with every field, whatever local storage held.
const formOf = (forms, id) => ({ ...newTargetForm(), ...(isMap(forms[id]) ? forms[id] : {}) });

// Local storage never holds a password, token or client secret: a mail target signs in again
// after a restart. A Thunderbird profile holds none, so its sign-in stays.
const store = formStore("migration_provider_states", (id, form) => {
  const kept = { ...form, password: "", clientSecret: "" };
  return id === "thunderbird" ? kept : { ...kept, isAuthenticated: false, resultData: null };
});

// The target forms by target id and a function that merges a change into one of them.
export function useTargetForms() {
  const [forms, setForms] = useState(() => store.load());
  useEffect(() => store.save(forms), [forms]);
  const updateForm = useCallback(
    (id, patch) => setForms((all) => ({ ...all, [id]: { ...formOf(all, id), ...patch } })),
    [],
  );
  return [forms, updateForm];
}

// The signed-in target's account keys (`resultData`), or null.
export function targetAccount(forms, target) {
  const form = isMap(forms[target]) ? forms[target] : null;
  return form?.isAuthenticated && form.resultData ? form.resultData : null;
}

// The Thunderbird profile path, or "".
export function thunderbirdPath(forms) {
  const path = isMap(forms.thunderbird) ? forms.thunderbird.thunderbirdPath : "";
  return typeof path === "string" ? path : "";
}

function ThunderbirdProfile({ path, detecting, onDetect, onChange }) {
  return html`<div class="field thunderbird-profile">
    <span class="field-label">Thunderbird Profile Path</span>
    ${path
      ? html`<div class="profile-box detected">
          <div class="profile-status"><${Icon} name="check" size=${14} /> Path Detected</div>
          <div class="profile-path mono" title=${path}>${path}</div>
          <div class="profile-actions">
            <button class="button secondary small" type="button" disabled=${detecting} onClick=${onDetect}>
              <${Icon} name="refresh" size=${14} /> Re-Detect</button>
            <button class="button secondary small" type="button" onClick=${onChange}>
              <${Icon} name="folder" size=${14} /> Change</button>
          </div>
        </div>`
      : html`<div class="profile-box">
          <p class="muted">Click below to automatically locate your Thunderbird default profile</p>
          <button class="button primary" type="button" disabled=${detecting} onClick=${onDetect}>
            <${Icon} name="search" size=${14} /> Detect Default Folder</button>
        </div>`}
  </div>`;
}

function SignedInBar({ target, form, disabled, onSignOut }) {
  const thunderbird = target === "thunderbird";
  const t = targetById(target);
  return html`<div class="target-bar" data-target=${target}>
    <span class="target-bar-badge"><${Icon} name="check" size=${14} /></span>
    ${t && html`<img src=${`/${t.icon}`} alt="" width="22" height="22" />`}
    <span class="target-bar-text">
      ${thunderbird
        ? html`Thunderbird Profile: <strong>Active</strong>`
        : html`Authenticated as <strong>${form.resultData?.user ?? form.email}</strong>`}
    </span>
    <button class="button secondary small" disabled=${disabled} onClick=${onSignOut}>
      <${Icon} name="logout" size=${14} /> ${thunderbird ? "Reset" : "Logout"}</button>
  </div>`;
}

// The sign-in panel while `target` is not signed in, else the "Authenticated as" bar. Links of
// our URL scheme are listened to while it is shown, for the target chosen at the time.
export function TargetSignIn({ target, forms, updateForm, disabled = false }) {
  const signIn = useSignIn("target", { provider: target, forms, formOf, update: updateForm });
  const { form } = signIn;
  // While a detection runs its button waits: a second click would only ask again.
  const [detecting, setDetecting] = useState(false);

  const detectProfile = async () => {
    setDetecting(true);
    try {
      const path = await invoke("detect_thunderbird_path");
      updateForm("thunderbird", { thunderbirdPath: String(path), isAuthenticated: true });
    } catch (e) {
      showAlert(message(e) || "Could not detect Thunderbird profile.");
    } finally {
      setDetecting(false);
    }
  };

  const chooseProfile = async () => {
    try {
      const path = await openDialog({ directory: true, multiple: false });
      if (typeof path === "string" && path) updateForm("thunderbird", { thunderbirdPath: path, isAuthenticated: true });
    } catch (e) {
      console.error("the folder chooser failed", e);
    }
  };

  const t = targetById(target);
  if (!t) return null;
  if (form.isAuthenticated)
    return html`<${SignedInBar} target=${target} form=${form} disabled=${disabled} onSignOut=${signIn.signOut} />`;

  return html`<div class="target-signin card" data-target=${target}>
    <div class="target-head">
      <h3 class="connect-title">${`Connect to ${t.label} `}<img src=${`/${t.icon}`} alt="" width="22" height="22" /></h3>
      <p class="muted">Authenticate your account to access folders and emails.</p>
    </div>
    <fieldset class="target-fields" disabled=${disabled}>
      ${target === "thunderbird"
        ? html`<${ThunderbirdProfile} path=${form.thunderbirdPath} detecting=${detecting} onDetect=${detectProfile} onChange=${chooseProfile} />`
        : html`<${SignInForm} target id=${target} form=${form} update=${(patch) => updateForm(target, patch)}
            busy=${signIn.busy} error=${signIn.error} onConnect=${signIn.connect} onCancel=${signIn.cancelConnect}
            onBrowserSignIn=${signIn.browserSignIn} onDirectory=${signIn.openDirectory} />`}
    </fieldset>
    ${signIn.directory && html`<${ServerDirectory} onSelect=${signIn.chooseServer} onClose=${signIn.closeDirectory} />`}
  </div>`;
}
