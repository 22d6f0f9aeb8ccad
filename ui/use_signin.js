// The sign-in of one account, shared by the source account ("source") and the migration target
// ("target"): Connect Account with its validation and Cancel, the browser sign-in with the links
// that bring its result back, the preset servers kept in line, the server directory and signing
// out. What differs between the two is in ROLES: what Connect Account sends, and what a sign-in
// writes into the form.
import { useState, useEffect, useRef } from "/lib.js";
import { invoke, logInfo, logError } from "/shell.js";
import { providerById, synchronisedForm } from "/providers.js";
import { saveSnapshot } from "/form_store.js";
import { startBrowserSignIn, takeLink, exchangeCode, listenForLinks, signOutFields } from "/oauth.js";
import { showAlert } from "/alert_dialog.js";

const message = (e) => String(e?.message ?? e);

// Connect Account's account keys for the form `f` of provider `id`: {account} or {error}.
function sourceAccount(id, f) {
  const preset = providerById(id)?.preset;
  const server = f.imapServer || preset?.server || "";
  const port = f.imapPort || preset?.port || "";
  const useSsl = f.imapSsl ?? preset?.ssl ?? true;
  const modern = id === "office365" || f.authMode === "modern";
  if (!f.email || !server || !port) return { error: "Please fill in all details." };
  if (!modern && !f.password) return { error: "Please enter your password." };
  if (id === "office365" && (!f.tenantId || !f.clientId || !f.clientSecret))
    return { error: "Please fill in all OAuth details (Tenant ID, Client ID, Client Secret)." };
  return {
    account: {
      server, port: parseInt(port, 10), user: f.email, pass: f.password || "", useSsl,
      tenantId: modern ? f.tenantId : null, clientId: modern ? f.clientId : null,
      clientSecret: modern ? f.clientSecret : null,
    },
  };
}

function targetAccount(id, f) {
  const office365 = id === "office365";
  const user = String(f.email ?? "").trim();
  const pass = String(f.password ?? "").trim();
  if (!user || (!office365 && !pass)) return { error: "Please enter your email and password." };
  if (office365 && (!f.tenantId || !f.clientId || !f.clientSecret))
    return { error: "Please fill in all OAuth details (Tenant ID, Client ID, Client Secret)." };
  return {
    account: {
      server: String(f.imapServer ?? "").trim() || providerById(id)?.preset?.server || "",
      port: parseInt(f.imapPort || "993", 10),
      user, pass, useSsl: f.imapSsl,
      tenantId: office365 ? f.tenantId : null,
      clientId: office365 ? f.clientId : null,
      clientSecret: office365 ? f.clientSecret : null,
    },
  };
}

// For each role: `account` above; `connecting(id)` as Connect Account starts; `connected` the
// form's fields after Connect Account signed in (`pressed` the forms as they were at the press);
// `exchanged` and `exchangeFailed` after a browser sign-in's code was redeemed or not; `linked`
// the fields of a link that brought an access token; `browserFailed` shows a browser sign-in that
// did not start; `signedOut` the fields signing out resets.
const ROLES = {
  source: {
    account: sourceAccount,
    connecting() {},
    connected(id, account, folders, pressed) {
      saveSnapshot(pressed, id);
      return { isAuthenticated: true, loginData: { folders, credentials: account } };
    },
    exchanged: (id, { fields, account, folders }) => ({ ...fields, loginData: { folders, credentials: account } }),
    exchangeFailed() {},
    linked: (q) => ({
      email: q.email, password: q.access_token, isAuthenticated: true, authMode: "modern",
      loginData: { accessToken: q.access_token, refreshToken: q.refresh_token, expiry: q.expiry, mode: "oauth2" },
    }),
    browserFailed: (failure, setError) => setError(failure.message),
    signedOut: { isAuthenticated: false, loginData: null },
  },
  target: {
    account: targetAccount,
    connecting: (id) => logInfo(`Authenticating target email client: ${id}`),
    connected: (id, account) =>
      ({ isAuthenticated: true, authMode: id === "office365" ? "modern" : "standard", resultData: account }),
    exchanged(id, { fields, account }) {
      logInfo(`Authentication successful for target client: ${id}`);
      return { ...fields, resultData: account };
    },
    exchangeFailed: (id, text) => logError(`Authentication failed for target client ${id}: ${text}`),
    linked: (q) => ({
      email: q.email, password: q.access_token, isAuthenticated: true,
      resultData: { user: q.email, mode: "oauth2", accessToken: q.access_token, refreshToken: q.refresh_token },
    }),
    browserFailed(failure, setError) {
      if (failure.browser) showAlert("Could not open browser.");
      else setError(failure.message);
    },
    signedOut: { isAuthenticated: false, resultData: null, thunderbirdPath: "" },
  },
};

// The sign-in state of `provider` (none while it is empty) in the role `role`. `forms` holds the
// forms by provider, `formOf(forms, id)` reads one (with every field), `update(id, fields)`
// merges fields into one; `onSignedIn(id, fields)` hears of each sign-in by Connect Account or by
// a browser sign-in's code.
export function useSignIn(role, { provider, forms, formOf, update, onSignedIn }) {
  const r = ROLES[role];
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [directory, setDirectory] = useState(false);
  const form = provider ? formOf(forms, provider) : null;
  const formsRef = useRef(forms);
  formsRef.current = forms;
  const alive = useRef(true);
  useEffect(() => () => (alive.current = false), []);
  // The provider shown now: a sign-in that fails after the user went on to another provider
  // leaves that provider's form without its error.
  const shown = useRef(provider);
  shown.current = provider;
  const showFailure = (id, text) => {
    if (alive.current && shown.current === id) setError(text);
  };
  // Counts Connect Account presses; a reply to an attempt that was cancelled is dropped.
  const attempt = useRef(0);
  // Cancels the sign-in in flight in the program.
  const stopLogin = useRef(null);

  useEffect(() => setError(""), [provider]);

  // Keep the server, port and security in line with the provider's preset.
  useEffect(() => {
    if (!provider) return;
    const next = synchronisedForm(provider, form);
    if (next !== form) update(provider, { imapServer: next.imapServer, imapPort: next.imapPort, imapSsl: next.imapSsl });
  }, [provider, form?.zohoRegion, form?.hostingerDomain, form?.godaddyDomain, form?.exchangeDomain]);

  const signedIn = (id, fields) => {
    update(id, fields);
    onSignedIn?.(id, fields);
  };

  const runExchange = async (id, code) => {
    setBusy(true);
    setError("");
    try {
      const result = await exchangeCode(id, formOf(formsRef.current, id), code, role);
      signedIn(id, r.exchanged(id, result));
    } catch (e) {
      r.exchangeFailed(id, message(e));
      showFailure(id, `Token exchange failed: ${message(e)}`);
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  // Links of our URL scheme, while a provider is shown.
  useEffect(() => {
    if (!provider) return undefined;
    return listenForLinks((texts) => {
      const q = takeLink(texts, provider, role);
      if (!q) return;
      if (q.access_token && q.email) update(provider, r.linked(q));
      else if (q.code) runExchange(provider, q.code);
    });
  }, [provider]);

  const browserSignIn = async () => {
    setError("");
    const failure = await startBrowserSignIn(provider, form, role);
    if (failure && alive.current) r.browserFailed(failure, setError);
  };

  const connect = async () => {
    const id = provider;
    const pressed = forms;
    r.connecting(id);
    const { account, error: invalid } = r.account(id, form);
    if (invalid) return setError(invalid);
    setBusy(true);
    setError("");
    const mine = ++attempt.current;
    const stop = new AbortController();
    stopLogin.current = stop;
    try {
      const folders = await invoke("login_imap", account, { signal: stop.signal });
      if (mine !== attempt.current) return;
      signedIn(id, r.connected(id, account, folders, pressed));
    } catch (e) {
      if (mine === attempt.current) showFailure(id, message(e));
    } finally {
      if (alive.current && mine === attempt.current) setBusy(false);
    }
  };
  // A server that does not answer would keep login_imap waiting until its time limit: Cancel
  // stops it in the program and frees its connection.
  const cancelConnect = () => {
    attempt.current += 1;
    stopLogin.current?.abort();
    setBusy(false);
  };

  const signOut = () => update(provider, { ...r.signedOut, ...signOutFields(form) });
  const chooseServer = (row) => {
    update(provider, { imapServer: row.host, imapPort: row.port, imapSsl: row.ssl });
    setDirectory(false);
  };

  return {
    form, busy, error, setError, connect, cancelConnect, browserSignIn, signOut,
    directory, openDirectory: () => setDirectory(true), closeDirectory: () => setDirectory(false), chooseServer,
  };
}
