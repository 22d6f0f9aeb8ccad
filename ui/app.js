// The main page's frame: the title bar with the window controls, the current screen, the footer
// with Back, Logs, the status text and Next, and the frame's dialogs. It holds what the screens
// share: backup mode, batch queue, the signed-in source account and its folders.
import { html, useState, useEffect, useLayoutEffect, useRef, useCallback } from "/lib.js";
import { Icon } from "/icons.js";
import { invoke, logInfo, minimizeWindow, toggleMaximize } from "/shell.js";
import { lazy, startTold } from "/lazy.js";
import { initialDark, applyTheme } from "/theme.js";
import * as rules from "/frame_rules.js";
import { StartDialog } from "/start_dialog.js";
import { AlertHost } from "/alert_dialog.js";
import { SignInScreen } from "/signin.js";

// What the first screen does not show comes on first use.
const ExitDialog = lazy(() => import("/exit_dialog.js"), "ExitDialog");
const AboutDialog = lazy(() => import("/about_dialog.js"), "AboutDialog");
const HelpDialog = lazy(() => import("/help_dialog.js"), "HelpDialog");
const BatchScreen = lazy(() => import("/batch.js"), "BatchScreen");
const PreviewScreen = lazy(() => import("/preview.js"), "PreviewScreen");
const ExportScreen = lazy(() => import("/export_screen.js"), "ExportScreen");

function Header({ dark, onTheme, onHelp, onAbout, onClose }) {
  return html`<header class="titlebar">
    <div class="brand" data-drag-region>
      <img src="/logo.png" alt="" width="40" height="40" />
      <div class="brand-text">
        <div class="brand-title">Quorvane Ostrevan</div>
        <div class="brand-tagline">Fast and Reliable Email Backup Software for Multiple Email Clients</div>
      </div>
    </div>
    <div class="titlebar-fill" data-drag-region></div>
    <div class="titlebar-actions">
      <button class="round-button" title="Toggle Theme" aria-label="Toggle Theme" onClick=${onTheme}>
        <${Icon} name=${dark ? "moon" : "sun"} />
      </button>
      <button class="round-button" title="Help" aria-label="Help" onClick=${onHelp}>
        <${Icon} name="help" />
      </button>
      <button class="round-button" title="Info" aria-label="Info" onClick=${onAbout}>
        <${Icon} name="info" />
      </button>
      <span class="titlebar-separator"></span>
      <button class="window-button" title="Minimize" aria-label="Minimize" onClick=${minimizeWindow}>
        <${Icon} name="minimize" size=${14} />
      </button>
      <button class="window-button" title="Maximize" aria-label="Maximize" onClick=${toggleMaximize}>
        <${Icon} name="maximize" size=${12} />
      </button>
      <button class="window-button close" title="Close" aria-label="Close" onClick=${onClose}>
        <${Icon} name="close" size=${14} />
      </button>
    </div>
  </header>`;
}

function Footer({ screen, status, backDisabled, nextDisabled, onBack, onNext }) {
  const openLogs = () => invoke("open_log_folder").catch((e) => console.error("open_log_folder", e));
  return html`<footer class="footer">
    <div class="footer-left">
      ${screen !== "auth" &&
      html`<button class="button secondary" disabled=${backDisabled} onClick=${onBack}>
        <${Icon} name="back" /> Back</button>`}
      <button class="button ghost" title="Open Application Logs" onClick=${openLogs}>
        <${Icon} name="logs" /> Logs</button>
    </div>
    <div class="footer-status" role="status">${status}</div>
    <div class="footer-right">
      ${screen !== "export" &&
      html`<button class="button primary next" disabled=${nextDisabled} onClick=${onNext}>
        Next <${Icon} name="next" /></button>`}
    </div>
  </footer>`;
}

export function App() {
  const [screen, setScreen] = useState("auth");
  const [mode, setMode] = useState("single");
  const [startOpen, setStartOpen] = useState(true);
  const [queue, setQueue] = useState([]);
  const [provider, setProvider] = useState("");
  const [credentials, setCredentials] = useState(null);
  const [folders, setFolders] = useState([]);
  const [messages, setMessages] = useState([]);
  const [pending, setPending] = useState(null);
  const [dark, setDark] = useState(initialDark);
  const [executing, setExecuting] = useState(false);
  const [dialog, setDialog] = useState(null); // "about" | "help" | "exit"
  const [helpChapter, setHelpChapter] = useState("modes");
  const timers = useRef(new Set());

  // Once the start is told (the line is written), what it left out comes.
  useEffect(() => {
    logInfo("App started successfully.").then(startTold);
  }, []);
  useLayoutEffect(() => applyTheme(dark), [dark]);
  useEffect(() => () => timers.current.forEach(clearTimeout), []);
  // Ctrl+Q asks "Confirm Exit", as the title bar's close button does.
  useEffect(() => {
    const onKey = (e) => {
      if (!e.ctrlKey || e.altKey || e.metaKey || e.key.toLowerCase() !== "q") return;
      e.preventDefault();
      setDialog("exit");
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const later = (fn) => {
    const t = setTimeout(() => {
      timers.current.delete(t);
      fn();
    }, 0);
    timers.current.add(t);
  };

  // Takes a sign-in (provider id, LoginResult) into the frame.
  const take = useCallback(
    (id, result) => {
      setProvider(id);
      if (result?.folders) setFolders(result.folders);
      if (result?.credentials) setCredentials(result.credentials);
      if (mode === "batch") {
        setQueue((q) => rules.queueWithSignIn(q, id, result));
        setPending(null);
      } else {
        logInfo(`User authenticated with ${id}. Folders retrieved: ${result?.folders?.length ?? 0}`);
        setScreen("preview");
      }
    },
    [mode],
  );

  const chooseMode = (m) => {
    setMode(m);
    setQueue([]);
    setPending(null);
    setStartOpen(false);
  };

  const next = () => {
    if (screen === "auth") {
      if (mode === "batch") {
        if (pending) take(provider || "imap", pending);
        later(() => setScreen("batch"));
      } else if (pending) {
        take(provider, pending);
      }
    } else if (screen === "batch") {
      setScreen("preview");
    } else if (screen === "preview") {
      logInfo(`User selected ${rules.selectedCount(folders)} folders for processing.`);
      setScreen("export");
    }
  };

  const back = () => {
    const target = rules.backTarget(screen, mode);
    if (target) setScreen(target);
  };

  const shared = { mode, queue, dark };
  let content;
  if (screen === "auth") {
    content = html`<${SignInScreen} ...${shared} provider=${provider} setProvider=${setProvider}
      onSignedIn=${setPending} onAccountAdded=${take}
      onImport=${(list) => setQueue((q) => rules.queueWithImport(q, list))} />`;
  } else if (screen === "batch") {
    content = html`<${BatchScreen} queue=${queue}
      onRemove=${(i) => setQueue((q) => q.filter((_, at) => at !== i))}
      onClear=${() => setQueue([])} onAdd=${() => setScreen("auth")} />`;
  } else if (screen === "preview") {
    content = html`<${PreviewScreen} ...${shared} folders=${folders} setFolders=${setFolders}
      messages=${messages} setMessages=${setMessages} credentials=${credentials}
      setQueue=${setQueue} />`;
  } else {
    content = html`<${ExportScreen} ...${shared} credentials=${credentials}
      folders=${folders} selectedFolders=${rules.selectedNames(folders)}
      onExecuting=${setExecuting} />`;
  }

  const frameState = { screen, mode, pending, queue, folders };
  return html`<div class="window">
    <${Header} dark=${dark} onTheme=${() => setDark((d) => !d)} onHelp=${() => setDialog("help")}
      onAbout=${() => setDialog("about")} onClose=${() => setDialog("exit")} />
    <main class="content" data-screen=${screen}>${content}</main>
    <${Footer} screen=${screen} status=${rules.statusText(screen, mode, queue.length, provider)}
      backDisabled=${executing} nextDisabled=${rules.nextDisabled(frameState)}
      onBack=${back} onNext=${next} />
    ${startOpen && html`<${StartDialog} onChoose=${chooseMode} />`}
    ${dialog === "exit" && html`<${ExitDialog} onClose=${() => setDialog(null)} />`}
    ${dialog === "about" && html`<${AboutDialog} onClose=${() => setDialog(null)} />`}
    ${dialog === "help" &&
    html`<${HelpDialog} chapterId=${helpChapter} onChapter=${setHelpChapter}
      onClose=${() => setDialog(null)} />`}
    <${AlertHost} />
  </div>`;
}
