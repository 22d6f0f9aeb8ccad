// Components whose modules are fetched when first shown, so that the page's start fetches and runs
// only what its first screen needs. A lazy component renders nothing until its module is in (the
// modules come from memory: a few milliseconds), then the component itself. Once the page is up,
// fetchLazyModules() fetches the rest in the background, so a first use later finds them ready.
import { html, useState, useEffect } from "/lib.js";

const fetches = [];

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

export function fetchLazyModules() {
  for (const fetchModule of fetches) fetchModule().catch((e) => console.error(e));
}
