// Where the sign-in forms are kept. Local storage holds them without any secret (passwords, access
// and refresh tokens, client secrets) and without the sign-in that depends on them; the whole
// forms, secrets included, live in this module's memory for as long as the page does, so going
// back to the sign-in screen finds them as they were. After a restart the user types the password
// again.
const FORMS_KEY = "auth_provider_states";
const SNAPSHOT_KEY = "quorvane_imap_v2";

const memory = { forms: null, snapshot: null };

function withoutSecrets(forms) {
  const out = {};
  for (const [id, form] of Object.entries(forms ?? {})) {
    out[id] = { ...form, password: "", clientSecret: "", isAuthenticated: false, loginData: null };
  }
  return out;
}

function readJson(key) {
  try {
    const text = localStorage.getItem(key);
    return text === null ? null : JSON.parse(text);
  } catch (_) {
    return null;
  }
}

function writeJson(key, value) {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch (e) {
    console.error(`could not store ${key}`, e);
  }
}

const isMap = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

// The forms as the sign-in screen starts with them: the last Connect Account snapshot when there
// is one, else the forms as last changed.
export function loadForms() {
  const stored = readJson(SNAPSHOT_KEY);
  const snapshot = memory.snapshot ?? (isMap(stored) && isMap(stored.providerCredentials)
    ? stored.providerCredentials
    : null);
  if (snapshot) return { ...snapshot };
  const forms = memory.forms ?? readJson(FORMS_KEY);
  return isMap(forms) ? { ...forms } : {};
}

export function saveForms(forms) {
  memory.forms = forms;
  writeJson(FORMS_KEY, withoutSecrets(forms));
}

// The forms as they stood when Connect Account succeeded.
export function saveSnapshot(forms, lastProvider) {
  memory.snapshot = forms;
  writeJson(SNAPSHOT_KEY, { providerCredentials: withoutSecrets(forms), lastProvider });
}
