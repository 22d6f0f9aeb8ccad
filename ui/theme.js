// The colour theme: stored under `theme`; with nothing stored, the system's preference decides.
const KEY = "theme";

export function initialDark() {
  let stored = null;
  try {
    stored = localStorage.getItem(KEY);
  } catch (_) {
    stored = null;
  }
  if (stored === null) return window.matchMedia?.("(prefers-color-scheme: dark)").matches === true;
  return stored === "dark";
}

export function applyTheme(dark) {
  document.documentElement.classList.toggle("dark", dark);
  try {
    localStorage.setItem(KEY, dark ? "dark" : "light");
  } catch (_) {
    // A page without storage still shows the theme.
  }
}
