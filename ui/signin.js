// The sign-in screen: the provider list on the left, the chosen provider's form (or the signed-in
// account) on the right. It reports the current provider's sign-in to the frame, and in batch
// mode every successful sign-in as an added account.
import { html, useState, useEffect, useRef } from "/lib.js";
import { Icon } from "/icons.js";
import { invoke } from "/shell.js";
import { PROVIDERS, providerById, newForm, synchronisedForm, ZOHO_REGIONS } from "/providers.js";
import { loadForms, saveForms, saveSnapshot } from "/form_store.js";
import { startBrowserSignIn, takeLink, exchangeCode, listenForLinks, signOutFields } from "/oauth.js";
import { SignInForm, SignedInView } from "/signin_form.js";
import { ServerDirectory } from "/server_directory.js";
import { BatchTools } from "/batch_tools.js";
import { Welcome } from "/welcome.js";

const message = (e) => String(e?.message ?? e);

function Sidebar({ provider, setProvider, batch, onImport, onError }) {
  const [search, setSearch] = useState("");
  const needle = search.toLowerCase();
  const shown = PROVIDERS.filter((p) => p.label.toLowerCase().includes(needle));
  return html`<aside class="sidebar">
    <div class="sidebar-head">
      <h2 class="sidebar-title">Email Providers</h2>
      <div class="search-field">
        <${Icon} name="search" size=${14} />
        <input type="search" placeholder="Search..." value=${search}
          onInput=${(e) => setSearch(e.currentTarget.value)} />
      </div>
      ${batch && html`<${BatchTools} onImport=${onImport} onError=${onError} />`}
    </div>
    <nav class="provider-list">
      ${shown.map(
        (p) => html`<button key=${p.id} data-provider=${p.id}
          class=${`provider ${p.id === provider ? "selected" : ""}`}
          aria-current=${p.id === provider ? "true" : undefined}
          onClick=${() => setProvider(p.id)}>
          <img src=${`/${p.icon}`} alt="" width="24" height="24" />
          <span>${p.label}</span>
        </button>`,
      )}
      ${shown.length === 0 && html`<div class="empty-row">No providers found</div>`}
    </nav>
  </aside>`;
}

function QueuedAccounts({ queue }) {
  const [open, setOpen] = useState(false);
  if (queue.length === 0) return null;
  return html`<div class="queued">
    <button class="button secondary small" onClick=${() => setOpen((o) => !o)}>
      <${Icon} name="list" size=${14} /> Queued Accounts <span class="count">${queue.length}</span>
    </button>
    ${open &&
    html`<div class="queued-list">
      <div class="section-label">Authenticated Accounts (${queue.length})</div>
      ${queue.map(
        (a) => html`<div class="queued-row"><span>${a.email}</span>
          <span class="mono muted">${a.credentials?.server}:${a.credentials?.port}</span></div>`,
      )}
    </div>`}
  </div>`;
}

function heading(provider, form) {
  const p = providerById(provider);
  if (provider !== "zoho") return `Connect to ${p.label}`;
  const region = ZOHO_REGIONS.find((r) => r.id === form.zohoRegion) ?? ZOHO_REGIONS[0];
  return `Connect to ${p.label} (${region.label.split(" (")[0]})`;
}

export function SignInScreen(props) {
  const { mode, queue, provider, setProvider, onSignedIn, onAccountAdded, onImport } = props;
  const batch = mode === "batch";
  const [forms, setForms] = useState(loadForms);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [directory, setDirectory] = useState(false);
  const formsRef = useRef(forms);
  formsRef.current = forms;
  const alive = useRef(true);
  useEffect(() => () => (alive.current = false), []);
  // Counts Connect Account presses; a reply to an attempt that was cancelled is dropped.
  const attempt = useRef(0);

  const form = provider ? forms[provider] ?? newForm() : null;
  const updateFor = (id, fields) =>
    setForms((f) => ({ ...f, [id]: { ...(f[id] ?? newForm()), ...fields } }));
  const update = (fields) => updateFor(provider, fields);

  useEffect(() => saveForms(forms), [forms]);
  useEffect(() => setError(""), [provider]);
  useEffect(() => {
    if (!provider) return;
    setForms((f) => {
      const current = f[provider] ?? newForm();
      const next = synchronisedForm(provider, current);
      return next === current && f[provider] ? f : { ...f, [provider]: next };
    });
  }, [provider, form?.zohoRegion, form?.hostingerDomain, form?.godaddyDomain, form?.exchangeDomain]);
  useEffect(() => {
    onSignedIn(form?.isAuthenticated ? form.loginData : null);
  }, [provider, form?.isAuthenticated]);

  const signedIn = (id, loginData) => {
    if (batch) onAccountAdded(id, loginData);
  };

  const runExchange = async (id, code) => {
    setBusy(true);
    setError("");
    try {
      const { fields, account, folders } = await exchangeCode(id, formsRef.current[id] ?? newForm(), code);
      const loginData = { folders, credentials: account };
      updateFor(id, { ...fields, loginData });
      signedIn(id, loginData);
    } catch (e) {
      if (alive.current) setError(`Token exchange failed: ${message(e)}`);
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  // Links of our URL scheme, while this screen shows a provider.
  useEffect(() => {
    if (!provider) return undefined;
    const onLinks = (texts) => {
      const q = takeLink(texts, provider);
      if (!q) return;
      if (q.access_token && q.email) {
        updateFor(provider, {
          email: q.email, password: q.access_token, isAuthenticated: true, authMode: "modern",
          loginData: { accessToken: q.access_token, refreshToken: q.refresh_token, expiry: q.expiry, mode: "oauth2" },
        });
      } else if (q.code) {
        runExchange(provider, q.code);
      }
    };
    return listenForLinks(onLinks);
  }, [provider]);

  const browserSignIn = async () => {
    setError("");
    const failure = await startBrowserSignIn(provider, form);
    if (failure && alive.current) setError(failure.message);
  };

  const connect = async () => {
    const id = provider;
    const f = form;
    const pressed = forms;
    const preset = providerById(id)?.preset;
    const server = f.imapServer || preset?.server || "";
    const port = f.imapPort || preset?.port || "";
    const useSsl = f.imapSsl ?? preset?.ssl ?? true;
    const modern = id === "office365" || f.authMode === "modern";
    if (!f.email || !server || !port) return setError("Please fill in all details.");
    if (!modern && !f.password) return setError("Please enter your password.");
    if (id === "office365" && (!f.tenantId || !f.clientId || !f.clientSecret))
      return setError("Please fill in all OAuth details (Tenant ID, Client ID, Client Secret).");
    setBusy(true);
    setError("");
    const credentials = {
      server, port: parseInt(port, 10), user: f.email, pass: f.password || "", useSsl,
      tenantId: modern ? f.tenantId : null, clientId: modern ? f.clientId : null,
      clientSecret: modern ? f.clientSecret : null,
    };
    const mine = ++attempt.current;
    try {
      const folders = await invoke("login_imap", credentials);
      if (mine !== attempt.current) return;
      saveSnapshot(pressed, id);
      const loginData = { folders, credentials };
      updateFor(id, { isAuthenticated: true, loginData });
      signedIn(id, loginData);
    } catch (e) {
      if (alive.current && mine === attempt.current) setError(message(e));
    } finally {
      if (alive.current && mine === attempt.current) setBusy(false);
    }
  };
  // A server that does not answer keeps login_imap waiting until its time limit; the user need
  // not wait with it.
  const cancelConnect = () => {
    attempt.current += 1;
    setBusy(false);
  };

  const signOut = () => update({ isAuthenticated: false, loginData: null, ...signOutFields(form) });
  const addAnother = () => {
    signOut();
    setProvider("");
  };
  const chooseServer = (row) => {
    update({ imapServer: row.host, imapPort: row.port, imapSsl: row.ssl });
    setDirectory(false);
  };

  let pane;
  if (!provider) {
    pane = html`<${Welcome} batch=${batch} />`;
  } else {
    const p = providerById(provider);
    const showSignedIn = form.isAuthenticated && form.loginData?.credentials;
    pane = html`<div class="connect-card">
      <div class="connect-head">
        <img src=${`/${p.icon}`} alt="" width="40" height="40" />
        <div>
          <h2 class="connect-title">${heading(provider, form)}</h2>
          <p class="muted">Authenticate your account to access folders and emails.</p>
        </div>
      </div>
      ${showSignedIn
        ? html`<${SignedInView} form=${form} batch=${batch} onAddAnother=${addAnother} onLogOut=${signOut} />`
        : html`<${SignInForm} id=${provider} form=${form} update=${update} busy=${busy} error=${error}
            onConnect=${connect} onCancel=${cancelConnect} onBrowserSignIn=${browserSignIn}
            onDirectory=${() => setDirectory(true)} />`}
    </div>`;
  }

  return html`<section class="screen signin">
    <${Sidebar} provider=${provider} setProvider=${setProvider} batch=${batch} onImport=${onImport}
      onError=${setError} />
    <div class="signin-main dotted">
      ${batch && html`<${QueuedAccounts} queue=${queue} />`}
      ${!provider && error && html`<div class="error-line" role="alert">${error}</div>`}
      ${pane}
    </div>
    ${directory && html`<${ServerDirectory} onSelect=${chooseServer} onClose=${() => setDirectory(false)} />`}
  </section>`;
}
