// The target of a migration: the target list, the target forms (kept like the source forms, without
// any secret in local storage) and the sign-in panel of the migration tab. The forms, the presets,
// the server directory and the browser sign-in are the source sign-in's own.
import { html, useState, useEffect, useCallback, useRef } from "/lib.js";
import { Icon } from "/icons.js";
import { invoke, logInfo, logError, openDialog } from "/shell.js";
import { PROVIDERS, providerById, newForm, synchronisedForm } from "/providers.js";
import { formStore } from "/form_store.js";
import { startBrowserSignIn, takeLink, exchangeCode, listenForLinks, signOutFields } from "/oauth.js";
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

const signedOut = { isAuthenticated: false, resultData: null, thunderbirdPath: "" };

function ThunderbirdProfile({ path, onDetect, onChange }) {
  return html`<div class="field thunderbird-profile">
    <span class="field-label">Thunderbird Profile Path</span>
    ${path
      ? html`<div class="profile-box detected">
          <div class="profile-status"><${Icon} name="check" size=${14} /> Path Detected</div>
          <div class="profile-path mono" title=${path}>${path}</div>
          <div class="profile-actions">
            <button class="button secondary small" type="button" onClick=${onDetect}>
              <${Icon} name="refresh" size=${14} /> Re-Detect</button>
            <button class="button secondary small" type="button" onClick=${onChange}>
              <${Icon} name="folder" size=${14} /> Change</button>
          </div>
        </div>`
      : html`<div class="profile-box">
          <p class="muted">Click below to automatically locate your Thunderbird default profile</p>
          <button class="button primary" type="button" onClick=${onDetect}>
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
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [directory, setDirectory] = useState(false);
  const form = formOf(forms, target);
  const formsRef = useRef(forms);
  formsRef.current = forms;
  const alive = useRef(true);
  useEffect(() => () => (alive.current = false), []);
  const attempt = useRef(0);

  useEffect(() => setError(""), [target]);

  // Keep the server, port and security in line with the target's preset.
  useEffect(() => {
    const next = synchronisedForm(target, form);
    if (next !== form)
      updateForm(target, { imapServer: next.imapServer, imapPort: next.imapPort, imapSsl: next.imapSsl });
  }, [target, form.zohoRegion, form.hostingerDomain, form.godaddyDomain, form.exchangeDomain]);

  const runExchange = async (id, code) => {
    setBusy(true);
    setError("");
    try {
      const { fields, account } = await exchangeCode(id, formOf(formsRef.current, id), code, "target");
      updateForm(id, { ...fields, resultData: account });
      logInfo(`Authentication successful for target client: ${id}`);
    } catch (e) {
      logError(`Authentication failed for target client ${id}: ${message(e)}`);
      if (alive.current) setError(`Token exchange failed: ${message(e)}`);
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  useEffect(
    () =>
      listenForLinks((texts) => {
        const q = takeLink(texts, target, "target");
        if (!q) return;
        if (q.access_token && q.email) {
          updateForm(target, {
            email: q.email, password: q.access_token, isAuthenticated: true,
            resultData: { user: q.email, mode: "oauth2", accessToken: q.access_token, refreshToken: q.refresh_token },
          });
        } else if (q.code) {
          runExchange(target, q.code);
        }
      }),
    [target],
  );

  const browserSignIn = async () => {
    setError("");
    const failure = await startBrowserSignIn(target, form, "target");
    if (!failure || !alive.current) return;
    if (failure.browser) showAlert("Could not open browser.");
    else setError(failure.message);
  };

  const connect = async () => {
    const id = target;
    logInfo(`Authenticating target email client: ${id}`);
    const office365 = id === "office365";
    const user = String(form.email ?? "").trim();
    const pass = String(form.password ?? "").trim();
    if (!user || (!office365 && !pass)) return setError("Please enter your email and password.");
    if (office365 && (!form.tenantId || !form.clientId || !form.clientSecret))
      return setError("Please fill in all OAuth details (Tenant ID, Client ID, Client Secret).");
    setBusy(true);
    setError("");
    const account = {
      server: String(form.imapServer ?? "").trim() || providerById(id)?.preset?.server || "",
      port: parseInt(form.imapPort || "993", 10),
      user, pass, useSsl: form.imapSsl,
      tenantId: office365 ? form.tenantId : null,
      clientId: office365 ? form.clientId : null,
      clientSecret: office365 ? form.clientSecret : null,
    };
    const mine = ++attempt.current;
    try {
      await invoke("login_imap", account);
      if (mine !== attempt.current) return;
      updateForm(id, { isAuthenticated: true, authMode: office365 ? "modern" : "standard", resultData: account });
    } catch (e) {
      if (alive.current && mine === attempt.current) setError(message(e));
    } finally {
      if (alive.current && mine === attempt.current) setBusy(false);
    }
  };
  const cancelConnect = () => {
    attempt.current += 1;
    setBusy(false);
  };

  const detectProfile = async () => {
    try {
      const path = await invoke("detect_thunderbird_path");
      updateForm("thunderbird", { thunderbirdPath: String(path), isAuthenticated: true });
    } catch (e) {
      showAlert(message(e) || "Could not detect Thunderbird profile.");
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

  const chooseServer = (row) => {
    updateForm(target, { imapServer: row.host, imapPort: row.port, imapSsl: row.ssl });
    setDirectory(false);
  };

  const t = targetById(target);
  if (!t) return null;
  if (form.isAuthenticated)
    return html`<${SignedInBar} target=${target} form=${form} disabled=${disabled}
      onSignOut=${() => updateForm(target, { ...signedOut, ...signOutFields(form) })} />`;

  const update = (patch) => updateForm(target, patch);
  return html`<div class="target-signin card" data-target=${target}>
    <div class="target-head">
      <h3 class="connect-title">${`Connect to ${t.label} `}<img src=${`/${t.icon}`} alt="" width="22" height="22" /></h3>
      <p class="muted">Authenticate your account to access folders and emails.</p>
    </div>
    <fieldset class="target-fields" disabled=${disabled}>
      ${target === "thunderbird"
        ? html`<${ThunderbirdProfile} path=${form.thunderbirdPath} onDetect=${detectProfile} onChange=${chooseProfile} />`
        : html`<${SignInForm} target id=${target} form=${form} update=${update} busy=${busy} error=${error}
            onConnect=${connect} onCancel=${cancelConnect} onBrowserSignIn=${browserSignIn}
            onDirectory=${() => setDirectory(true)} />`}
    </fieldset>
    ${directory && html`<${ServerDirectory} onSelect=${chooseServer} onClose=${() => setDirectory(false)} />`}
  </div>`;
}
