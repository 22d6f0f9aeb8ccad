// What the page's start leaves out, and when it comes. Components whose modules are fetched when
// first shown, so that the start fetches and runs only what its first screen needs: a lazy
// component renders nothing until its module is in (the modules come from memory: a few
// milliseconds), then the component itself. Once the start is told (its line written,
// startTold()), the rest is fetched in the background, so a first use later finds it ready, and
// whatever waited with afterStart() runs.
import { html, useState, useEffect } from "/lib.js";

const fetches = [];
let told = false;
const waiting = new Set();

export const startWasTold = () => told;

// Runs `fn` once the start is told, at once when it was; returns a function that cancels it.
export function afterStart(fn) {
  if (told) {
    fn();
    return () => {};
  }
  waiting.add(fn);
  return () => waiting.delete(fn);
}

// `load` is the module's import() call, `name` the component it exports.
export function lazy(load, name) {
  let component = null;
  let loading = null;
  const fetchModule = () =>
    (loading ??= load().then(
      (module) => (component = module[name]),
      (e) => {
        loading = null; // a later use tries again
        throw e;
      },
    ));
  fetches.push(fetchModule);
  function Lazy(props) {
    const [shown, setShown] = useState(() => component);
    useEffect(() => {
      if (shown) return undefined;
      let live = true;
      fetchModule().then(
        (c) => live && setShown(() => c),
        (e) => console.error(`${name} could not be loaded`, e),
      );
      return () => {
        live = false;
      };
    }, []);
    return shown ? html`<${shown} ...${props} />` : null;
  }
  Lazy.displayName = `lazy(${name})`;
  return Lazy;
}

export function startTold() {
  if (told) return;
  told = true;
  for (const fn of [...waiting]) fn();
  waiting.clear();
  for (const fetchModule of fetches) fetchModule().catch((e) => console.error(e));
}
