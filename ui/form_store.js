// Where the sign-in forms are kept. Local storage holds them without any secret (passwords, access
// and refresh tokens, client secrets) and without the sign-in that depends on them; the whole
// forms, secrets included, live in this module's memory for as long as the page does, so going
// back to the sign-in screen finds them as they were. After a restart the user types the password
// again.
const FORMS_KEY = "auth_provider_states";
const SNAPSHOT_KEY = "quorvane_imap_v2";

const memory = { snapshot: null };

// Each form as `strip` (id, form) leaves it.
function mapForms(forms, strip) {
  const out = {};
  for (const [id, form] of Object.entries(forms ?? {})) out[id] = strip(id, form);
  return out;
}

const sourceStrip = (_, form) =>
  ({ ...form, password: "", clientSecret: "", isAuthenticated: false, loginData: null });
const withoutSecrets = (forms) => mapForms(forms, sourceStrip);
const sourceForms = formStore(FORMS_KEY, sourceStrip);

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
  return sourceForms.load();
}

export const saveForms = (forms) => sourceForms.save(forms);

// The forms as they stood when Connect Account succeeded.
export function saveSnapshot(forms, lastProvider) {
  memory.snapshot = forms;
  writeJson(SNAPSHOT_KEY, { providerCredentials: withoutSecrets(forms), lastProvider });
}

// A map of forms kept under the local storage key `key`: whole in this module's memory while the
// page lives, in local storage as `strip` (id, form) leaves each form (without its secrets).
export function formStore(key, strip) {
  let kept = null;
  return {
    load() {
      const forms = kept ?? readJson(key);
      return isMap(forms) ? { ...forms } : {};
    },
    save(forms) {
      kept = forms;
      writeJson(key, mapForms(forms, strip));
    },
  };
}
