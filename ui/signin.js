// The sign-in screen: the provider list on the left, the chosen provider's form (or the signed-in
// account) on the right. It reports the current provider's sign-in to the frame, and in batch
// mode every successful sign-in as an added account.
import { html, useState, useEffect, useCallback } from "/lib.js";
import { Icon } from "/icons.js";
import { PROVIDERS, providerById, newForm, ZOHO_REGIONS } from "/providers.js";
import { loadForms, saveForms } from "/form_store.js";
import { useSignIn } from "/use_signin.js";
import { SignInForm, SignedInView } from "/signin_form.js";
import { BatchTools } from "/batch_tools.js";
import { Welcome } from "/welcome.js";
import { lazy, afterStart, startWasTold } from "/lazy.js";

const ServerDirectory = lazy(() => import("/server_directory.js"), "ServerDirectory");

// True once the start is told. Every SVG logo is a document of its own for the web engine: asked
// for with the first render, the list's logos held the page's load event (and with it the first
// effects, in the hidden main window); asked for in the first effect, their loading went ahead of
// the start line's record. They come once the line is written.
function useStartTold() {
  const [told, setTold] = useState(startWasTold);
  useEffect(() => (told ? undefined : afterStart(() => setTold(true))), []);
  return told;
}

function Sidebar({ provider, setProvider, batch, onImport, onError }) {
  const [search, setSearch] = useState("");
  const started = useStartTold();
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
          <img src=${started ? `/${p.icon}` : undefined} alt="" width="24" height="24" />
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

const sourceFormOf = (forms, id) => forms[id] ?? newForm();

export function SignInScreen(props) {
  const { mode, queue, provider, setProvider, onSignedIn, onAccountAdded, onImport } = props;
  const batch = mode === "batch";
  const [forms, setForms] = useState(loadForms);
  useEffect(() => saveForms(forms), [forms]);
  const update = useCallback(
    (id, fields) => setForms((f) => ({ ...f, [id]: { ...sourceFormOf(f, id), ...fields } })),
    [],
  );
  const signIn = useSignIn("source", {
    provider, forms, formOf: sourceFormOf, update,
    onSignedIn: (id, fields) => batch && onAccountAdded(id, fields.loginData),
  });
  const { form, error } = signIn;

  useEffect(() => {
    onSignedIn(form?.isAuthenticated ? form.loginData : null);
  }, [provider, form?.isAuthenticated]);

  const addAnother = () => {
    signIn.signOut();
    setProvider("");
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
        ? html`<${SignedInView} form=${form} batch=${batch} onAddAnother=${addAnother} onLogOut=${signIn.signOut} />`
        : html`<${SignInForm} id=${provider} form=${form} update=${(fields) => update(provider, fields)}
            busy=${signIn.busy} error=${error} onConnect=${signIn.connect} onCancel=${signIn.cancelConnect}
            onBrowserSignIn=${signIn.browserSignIn} onDirectory=${signIn.openDirectory} />`}
    </div>`;
  }

  return html`<section class="screen signin">
    <${Sidebar} provider=${provider} setProvider=${setProvider} batch=${batch} onImport=${onImport}
      onError=${signIn.setError} />
    <div class="signin-main dotted">
      ${batch && html`<${QueuedAccounts} queue=${queue} />`}
      ${!provider && error && html`<div class="error-line" role="alert">${error}</div>`}
      ${pane}
    </div>
    ${signIn.directory && html`<${ServerDirectory} onSelect=${signIn.chooseServer} onClose=${signIn.closeDirectory} />`}
  </section>`;
}
