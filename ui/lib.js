// The UI library the pages are written with: Preact with hooks, and htm for markup in tagged
// templates. Both are embedded in the program (see src/app_shell/ui_gresource.cmake).
import { h, render, Fragment, Component } from "/vendor/preact.mjs";
import htm from "/vendor/htm.mjs";

export { render, Fragment };
export { useState, useEffect, useLayoutEffect, useRef, useMemo, useCallback, useReducer } from "/vendor/hooks.mjs";
export const html = htm.bind(h);

// `Inner` rendered again only when `changed(props before, props now)` says so: for long lists whose
// rows mostly stay as they are while the screen around them renders.
export function memo(Inner, changed) {
  class Memo extends Component {
    shouldComponentUpdate(next) {
      return changed(this.props, next);
    }
    render(props) {
      return h(Inner, props);
    }
  }
  Memo.displayName = `Memo(${Inner.name})`;
  return Memo;
}
