// The frame's rules as plain functions of its state: where Next and Back lead, when they are
// disabled, the footer's status text, and how sign-ins and imports join the batch queue.

export const SCREENS = ["auth", "batch", "preview", "export"];

export function selectedCount(folders) {
  return (folders ?? []).filter((f) => f.isSelected).length;
}

// The names of the ticked folders in list order: what a run or a schedule takes.
export function selectedNames(folders) {
  return (folders ?? []).filter((f) => f.isSelected).map((f) => f.name);
}

// Next is disabled when the screen has nothing to go on with.
export function nextDisabled({ screen, mode, pending, queue, folders }) {
  const batch = mode === "batch";
  switch (screen) {
    case "auth":
      return batch ? queue.length === 0 && !pending : !pending;
    case "batch":
      return queue.length === 0;
    case "preview":
      return batch
        ? !queue.some((a) => selectedCount(a.folders) > 0)
        : selectedCount(folders) === 0;
    default:
      return true;
  }
}

// The screen Back leads to (none on the sign-in screen).
export function backTarget(screen, mode) {
  if (screen === "preview" || screen === "batch") return "auth";
  if (screen === "export") return mode === "batch" ? "batch" : "preview";
  return null;
}

export function statusText(screen, mode, queueLength, provider) {
  switch (screen) {
    case "auth":
      return mode === "batch" ? "Add accounts to batch queue" : "Select source to begin";
    case "batch":
      return `Total Accounts: ${queueLength}`;
    case "preview":
      return `Source: ${String(provider ?? "").toUpperCase()}`;
    case "export":
      return "Configure export settings";
    default:
      return "";
  }
}

// The queue with the signed-in account appended, unless its address is queued already. A sign-in
// without credentials (an access-token link carries none) has nothing to run and is not queued.
export function queueWithSignIn(queue, provider, result) {
  const credentials = result?.credentials;
  if (!credentials) return queue;
  if (queue.some((a) => a.email === credentials.user)) return queue;
  return [...queue, { provider, credentials, folders: result.folders ?? [], email: credentials.user }];
}

// The queue with imported accounts appended in order, leaving out addresses queued before the
// import; addresses repeated inside the import are all kept.
export function queueWithImport(queue, imported) {
  const before = new Set(queue.map((a) => a.email));
  return [...queue, ...imported.filter((a) => !before.has(a.email))];
}
