// Browser sign-in with OAuth2 for Google, Microsoft and Zoho: the authorization address, the links
// of our own URL scheme that bring the result back, and the code exchange.
//
// A link is taken only while a browser sign-in started from this page is waiting for it (ten
// minutes at most), only for the provider that started it, and only once; every other link is
// ignored and written to the developer console.
import { settings } from "/app-settings.js";
import { invoke, openUrl } from "/shell.js";
import { providerById, zohoHost } from "/providers.js";

export const STATE = "auth:quorvane-ostrevan";
export const LINK_PREFIX = "quorvane-ostrevan://auth";
const WAIT_MS = 10 * 60 * 1000;

const NAMES = { gmail: "Google", office365: "Microsoft", zoho: "Zoho" };
const REGISTRATION = { gmail: "google", office365: "microsoft", zoho: "zoho" };

let waiting = null; // { provider, until }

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

// The provider's authorization address for this build's app registration.
export function authorizationUrl(provider, form) {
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
    const scope = "offline_access openid profile email Mail.Read Calendars.Read Contacts.Read Tasks.Read Notes.Read";
    return `${ep.microsoftLogin}/${r.tenantId}/oauth2/v2.0/authorize?${query([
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

// Opens the provider's sign-in page in the browser; resolves to an error text or null.
export async function startBrowserSignIn(provider, form) {
  if (!registration(provider)) return `Sign-in with ${NAMES[provider]} is not configured in this build.`;
  waiting = { provider, until: Date.now() + WAIT_MS };
  try {
    await openUrl(authorizationUrl(provider, form));
    return null;
  } catch (e) {
    console.error("could not open the browser", e);
    waiting = null;
    return "Could not open browser for sign-in.";
  }
}

// The query of the first link among `texts` that the waiting sign-in of `provider` may take, or
// null. Links that are not taken are written to the console.
export function takeLink(texts, provider) {
  for (const text of texts) {
    if (typeof text !== "string" || !text.startsWith(LINK_PREFIX)) continue;
    let url;
    try {
      url = new URL(text);
    } catch (e) {
      console.error("a sign-in link that is not a URL was ignored", e);
      continue;
    }
    if (!waiting || waiting.provider !== provider || Date.now() > waiting.until) {
      console.warn("a sign-in link arrived while no browser sign-in was waiting; ignored");
      continue;
    }
    waiting = null;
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

// Exchanges `code` and signs the account in. Resolves to the form's new fields and the
// LoginResult; rejects with the failure's message.
export async function exchangeCode(provider, form, code) {
  const ep = settings.endpoints;
  const redirectUri = settings.oauth.redirectUri;
  let args;
  let tenantId;
  let presetId = provider;
  if (provider === "gmail") {
    args = { provider: "gmail", ...creds("gmail"), tenantId: null };
    tenantId = "google";
  } else if (provider === "office365") {
    const r = settings.oauth.microsoft;
    args = { provider: "office365", ...creds("office365"), tenantId: r.tenantId };
    tenantId = r.tenantId;
  } else if (provider === "zoho") {
    if (!form.email) fail("Email address must be filled in the UI for Zoho OAuth.");
    args = { provider: `zoho:${form.zohoRegion || "com"}`, ...creds("zoho"), tenantId: null };
    tenantId = "zoho";
  } else {
    fail("Unsupported OAuth provider.");
  }
  const reply = await invoke("exchange_oauth_token", { ...args, code, redirectUri });
  if (reply?.error !== undefined && reply?.error !== null)
    fail(String(reply.error_description ?? reply.error));
  const token = reply?.access_token;
  let address;
  if (provider === "gmail") {
    if (token) address = (await getJson(ep.googleUserInfo, token)).email;
    if (!address || !token) fail("Could not retrieve email from Google.");
  } else if (provider === "office365") {
    if (reply?.id_token) address = addressInIdToken(String(reply.id_token));
    if (!address && token) {
      const me = await getJson(`${ep.microsoftGraph}/v1.0/me`, token);
      address = me.mail ?? me.userPrincipalName;
    }
    if (!address || !token) fail("Could not retrieve email from Microsoft.");
  } else {
    address = form.email;
  }
  const preset = providerById(presetId).preset;
  const server = provider === "zoho" ? zohoHost(form.zohoRegion || "com") : preset.server;
  const port = parseInt(preset.port, 10);
  const useSsl = preset.ssl !== false;
  const credentials = {
    server, port, user: String(address), pass: token ?? "", useSsl, tenantId,
    clientId: args.clientId, clientSecret: args.clientSecret,
  };
  const folders = await invoke("login_imap", credentials);
  const loginData = { folders, credentials: { ...credentials, refreshToken: reply.refresh_token } };
  const fields = {
    email: String(address), password: token ?? "", isAuthenticated: true, authMode: "modern",
    tenantId, clientId: args.clientId, clientSecret: args.clientSecret, imapServer: server,
    imapPort: String(preset.port), imapSsl: useSsl, loginData,
  };
  return { fields, loginData };
}

function creds(provider) {
  const r = settings.oauth[REGISTRATION[provider]];
  return { clientId: r.clientId, clientSecret: r.clientSecret };
}
