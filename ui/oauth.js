// Browser sign-in with OAuth2 for Google, Microsoft and Zoho: the authorization address, the links
// of our own URL scheme that bring the result back, and the code exchange.
//
// Two sign-ins use the flow: the source account ("source") and the migration target ("target").
// A link is taken only while a browser sign-in started by the same one of them is waiting for it
// (ten minutes at most), only for the provider that started it, and only once; every other link
// is ignored and written to the developer console.
import { settings } from "/app-settings.js";
import { invoke, openUrl, subscribe } from "/shell.js";
import { providerById, zohoHost } from "/providers.js";

export const STATE = "auth:quorvane-ostrevan";
export const LINK_PREFIX = "quorvane-ostrevan://auth";
const WAIT_MS = 10 * 60 * 1000;

const NAMES = { gmail: "Google", office365: "Microsoft", zoho: "Zoho" };
const REGISTRATION = { gmail: "google", office365: "microsoft", zoho: "zoho" };

const waiting = { source: null, target: null }; // each { provider, until } or null

export const signInName = (provider) => NAMES[provider];

function registration(provider) {
  const r = settings.oauth[REGISTRATION[provider]];
  const complete = r && r.clientId && r.clientSecret && settings.oauth.redirectUri &&
    (provider !== "office365" || r.tenantId);
  return complete ? r : null;
}

function query(pairs) {
  return pairs.map(([k, v]) => `${k}=${v}`).join("&");
}

const enc = encodeURIComponent;

// The provider's authorization address for this build's app registration. The target sign-in
// asks Microsoft's "common" tenant for IMAP access and Graph's read scopes.
export function authorizationUrl(provider, form, flow = "source") {
  const r = registration(provider);
  const redirect = enc(settings.oauth.redirectUri);
  const ep = settings.endpoints;
  if (provider === "gmail") {
    const scope = [
      "https://mail.google.com/", "email", "profile",
      "https://www.googleapis.com/auth/calendar.readonly",
      "https://www.googleapis.com/auth/contacts.readonly",
      "https://www.googleapis.com/auth/tasks.readonly",
    ].join(" ");
    return `${ep.googleAuthorize}?${query([["client_id", r.clientId], ["redirect_uri", redirect],
      ["response_type", "code"], ["scope", enc(scope)], ["access_type", "offline"],
      ["prompt", "consent"], ["state", STATE]])}`;
  }
  if (provider === "office365") {
    const target = flow === "target";
    const scope = target
      ? "offline_access openid profile email https://outlook.office.com/IMAP.AccessAsUser.All " +
        "https://graph.microsoft.com/Calendars.Read https://graph.microsoft.com/Contacts.Read " +
        "https://graph.microsoft.com/Tasks.Read"
      : "offline_access openid profile email Mail.Read Calendars.Read Contacts.Read Tasks.Read Notes.Read";
    return `${ep.microsoftLogin}/${target ? "common" : r.tenantId}/oauth2/v2.0/authorize?${query([
      ["client_id", r.clientId], ["response_type", "code"], ["redirect_uri", redirect],
      ["response_mode", "query"], ["scope", enc(scope)], ["state", STATE],
      ["prompt", "select_account"]])}`;
  }
  const scope = "ZohoMail.messages.ALL,ZohoMail.accounts.READ,ZohoCalendar.event.READ,ZohoContacts.contactapi.READ";
  const base = ep.zohoAccounts.replace("{region}", form.zohoRegion || "com");
  return `${base}/oauth/v2/auth?${query([["client_id", r.clientId], ["response_type", "code"],
    ["redirect_uri", redirect], ["scope", enc(scope)], ["access_type", "offline"],
    ["prompt", "consent"], ["state", STATE]])}`;
}

// Opens the provider's sign-in page in the browser. Resolves to null, or to {message, browser}
// where `browser` tells that the browser could not be opened.
export async function startBrowserSignIn(provider, form, flow = "source") {
  if (!registration(provider))
    return { message: `Sign-in with ${NAMES[provider]} is not configured in this build.`, browser: false };
  waiting[flow] = { provider, until: Date.now() + WAIT_MS };
  try {
    await openUrl(authorizationUrl(provider, form, flow));
    return null;
  } catch (e) {
    console.error("could not open the browser", e);
    waiting[flow] = null;
    return { message: "Could not open browser for sign-in.", browser: true };
  }
}

// Listens to both ways a link reaches the page (the URL-scheme plugin and a second launch's
// arguments) and hands `onTexts` each list of texts; returns the function that stops listening.
// What signing out takes away besides the signed-in flag: after a browser sign-in the password
// field holds the access token, which goes, and the form offers the password sign-in again.
export function signOutFields(form) {
  return form?.authMode === "modern" ? { password: "", authMode: "standard" } : {};
}

export function listenForLinks(onTexts) {
  const onEvent = (ev) => {
    if (Array.isArray(ev?.payload)) onTexts(ev.payload);
  };
  const stops = [subscribe("deep-link://new-url", onEvent), subscribe("deep-link://fallback", onEvent)];
  return () => stops.forEach((stop) => stop());
}

// The query of the first link among `texts` that the waiting sign-in of `provider` may take, or
// null. Links that are not taken are written to the console.
export function takeLink(texts, provider, flow = "source") {
  for (const text of texts) {
    if (typeof text !== "string" || !text.startsWith(LINK_PREFIX)) continue;
    let url;
    try {
      url = new URL(text);
    } catch (e) {
      console.error("a sign-in link that is not a URL was ignored", e);
      continue;
    }
    const w = waiting[flow];
    if (!w || w.provider !== provider || Date.now() > w.until) {
      console.warn("a sign-in link arrived while no browser sign-in was waiting; ignored");
      continue;
    }
    waiting[flow] = null;
    const q = url.searchParams;
    const read = (k) => q.get(k) ?? undefined;
    return {
      access_token: read("access_token"),
      refresh_token: read("refresh_token"),
      email: read("email"),
      expiry: read("expiry"),
      code: read("code"),
    };
  }
  return null;
}

// The signed-in address in an ID token, or undefined.
function addressInIdToken(idToken) {
  try {
    const part = idToken.split(".")[1].replace(/-/g, "+").replace(/_/g, "/");
    const padded = part + "=".repeat((4 - (part.length % 4)) % 4);
    const bytes = Uint8Array.from(atob(padded), (c) => c.charCodeAt(0));
    const claims = JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(bytes));
    for (const k of ["preferred_username", "email", "upn", "unique_name"]) {
      if (claims[k] !== undefined && claims[k] !== null) return String(claims[k]);
    }
  } catch (e) {
    console.error("the ID token could not be read", e);
  }
  return undefined;
}

async function getJson(url, token) {
  try {
    const r = await fetch(url, { headers: { Authorization: `Bearer ${token}` } });
    return await r.json();
  } catch (e) {
    console.error("request failed", url, e);
    return {};
  }
}

function fail(message) {
  throw new Error(message);
}

// Exchanges `code` and signs the account in with the new access token. Resolves to {fields,
// account, folders}: the form's new fields, the account keys (with the refresh token) and the
// folder list; rejects with the failure's message. The target sign-in redeems Google and Microsoft
// codes with the "common" tenant it authorized with and reads the address from the ID token
// first for both.
export async function exchangeCode(provider, form, code, flow = "source") {
  const target = flow === "target";
  const ep = settings.endpoints;
  const msTenant = settings.oauth.microsoft?.tenantId;
  let exchangeTenant = null;
  let tenantId;
  if (provider === "gmail") {
    if (target) exchangeTenant = "common";
    tenantId = "google";
  } else if (provider === "office365") {
    exchangeTenant = target ? "common" : msTenant;
    tenantId = msTenant;
  } else if (provider === "zoho") {
    if (!form.email) fail("Email address must be filled in the UI for Zoho OAuth.");
    tenantId = "zoho";
  } else {
    fail("Unsupported OAuth provider.");
  }
  const { clientId, clientSecret } = creds(provider);
  const reply = await invoke("exchange_oauth_token", {
    provider: provider === "zoho" ? `zoho:${form.zohoRegion || "com"}` : provider,
    code, clientId, clientSecret, redirectUri: settings.oauth.redirectUri, tenantId: exchangeTenant,
  });
  if (reply?.error !== undefined && reply?.error !== null)
    fail(String(reply.error_description ?? reply.error));
  const token = reply?.access_token;
  let address;
  if (provider === "zoho") {
    address = form.email;
  } else {
    if ((target || provider === "office365") && reply?.id_token) address = addressInIdToken(String(reply.id_token));
    if (!address && token && provider === "gmail") address = (await getJson(ep.googleUserInfo, token)).email;
    if (!address && token && provider === "office365") {
      const me = await getJson(`${ep.microsoftGraph}/v1.0/me`, token);
      address = me.mail ?? me.userPrincipalName;
    }
    if (!address || !token)
      fail(`Could not retrieve email from ${provider === "gmail" ? "Google" : "Microsoft"}.`);
  }
  const preset = providerById(provider).preset;
  const server = provider === "zoho" ? zohoHost(form.zohoRegion || "com") : preset.server;
  const credentials = {
    server, port: parseInt(preset.port, 10), user: String(address), pass: token ?? "",
    useSsl: preset.ssl !== false, tenantId, clientId, clientSecret,
  };
  const folders = await invoke("login_imap", credentials);
  const fields = {
    email: String(address), password: token ?? "", isAuthenticated: true, authMode: "modern",
    tenantId, clientId, clientSecret, imapServer: server, imapPort: String(preset.port),
    imapSsl: credentials.useSsl,
  };
  return { fields, account: { ...credentials, refreshToken: reply.refresh_token }, folders };
}

function creds(provider) {
  const r = settings.oauth[REGISTRATION[provider]];
  return { clientId: r.clientId, clientSecret: r.clientSecret };
}
