// Bundles the page modules for embedding: node ui_bundle.mjs UI_DIR OUT_DIR ENTRY...
//
// Each ENTRY (a module under UI_DIR, such as "main.js") is written to OUT_DIR under its own name,
// with what it imports bundled in. Code two entries share goes into shared chunks
// (OUT_DIR/chunk-HASH.js) that both import, so every module still runs once on a page: one Preact
// for the whole page, whichever entries it loads. An import() of an entry stays a fetch of its own.
//
// The modules import each other by absolute path ("/lib.js"), the libraries as "/vendor/NAME.mjs"
// (served that way unbundled, see ui_gresource.cmake) and the program's own "/app-settings.js",
// which is made by the program at run time and stays an import.
import path from "node:path";
import { pathToFileURL } from "node:url";

const [uiDir, outDir, ...entries] = process.argv.slice(2);
if (!uiDir || !outDir || entries.length === 0) {
  console.error("usage: node ui_bundle.mjs UI_DIR OUT_DIR ENTRY...");
  process.exit(2);
}
const esbuildMain = path.join(uiDir, "node_modules", "esbuild", "lib", "main.js");
const esbuild = await import(pathToFileURL(esbuildMain).href);

// What the pages' library imports name, as files under node_modules. The hooks module imports
// Preact by its bare name: the same file, so there is one Preact.
const libraries = {
  "/vendor/preact.mjs": "preact/dist/preact.module.js",
  preact: "preact/dist/preact.module.js",
  "/vendor/hooks.mjs": "preact/hooks/dist/hooks.module.js",
  "/vendor/htm.mjs": "htm/dist/htm.module.js",
};
const madeByProgram = new Set(["/app-settings.js"]);

const pagePaths = {
  name: "page-paths",
  setup(build) {
    build.onResolve({ filter: /^(\/|preact$)/ }, (args) => {
      if (args.kind === "entry-point") return undefined;
      if (madeByProgram.has(args.path)) return { path: args.path, external: true };
      if (libraries[args.path]) return { path: path.join(uiDir, "node_modules", libraries[args.path]) };
      if (args.path.startsWith("/vendor/")) return { errors: [{ text: `no library ${args.path}` }] };
      return { path: path.join(uiDir, args.path) };
    });
  },
};

try {
  await esbuild.build({
    entryPoints: entries.map((entry) => path.join(uiDir, entry)),
    outdir: outDir,
    bundle: true,
    splitting: true,
    format: "esm",
    target: "esnext", // the page's own syntax as written
    entryNames: "[name]",
    chunkNames: "chunk-[hash]",
    plugins: [pagePaths],
    logLevel: "error",
    absWorkingDir: uiDir,
  });
} catch {
  process.exit(1); // esbuild has printed what failed
}
