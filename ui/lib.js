// The UI library the pages are written with: Preact with hooks, and htm for markup in tagged
// templates. Both are embedded in the program (see src/app_shell/ui_gresource.cmake).
import { h, render, Fragment } from "/vendor/preact.mjs";
import htm from "/vendor/htm.mjs";

export { render, Fragment };
export { useState, useEffect, useLayoutEffect, useRef, useMemo, useCallback, useReducer } from "/vendor/hooks.mjs";
export const html = htm.bind(h);
