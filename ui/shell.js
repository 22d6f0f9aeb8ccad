// The commands and window services the pages use, by name. Log records and window operations never
// hold the page up: their failures are ignored.
import { invoke, listen, service } from "/bridge.js";

export { invoke, listen };

// Settles once the record was taken (or refused).
export function logInfo(message) {
  return service("log", { level: "info", message }).catch(() => {});
}

export function logError(message) {
  service("log", { level: "error", message }).catch(() => {});
}

export const minimizeWindow = () => service("window.minimize").catch(() => {});
export const toggleMaximize = () => service("window.toggleMaximize").catch(() => {});
export const openUrl = (url) => service("opener.openUrl", { url });
export const messageDialog = (title, message, kind = "info") =>
  service("dialog.message", { title, message, kind });
export const saveDialog = (options) => service("dialog.save", options);
export const openDialog = (options) => service("dialog.open", options);
export const readTextFile = (path) => service("fs.readTextFile", { path });
export const writeTextFile = (path, contents) => service("fs.writeTextFile", { path, contents });

// Listens to `name` until the returned function is called (also when that happens before the
// listener was registered).
export function subscribe(name, callback) {
  let stop = null;
  let cancelled = false;
  Promise.resolve(listen(name, callback))
    .then((unlisten) => {
      if (cancelled) unlisten?.();
      else stop = unlisten;
    })
    .catch((e) => console.error(`listening to ${name} failed`, e));
  return () => {
    cancelled = true;
    stop?.();
  };
}
