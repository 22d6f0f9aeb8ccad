// The mailbox preview screen: the folder tree with its ticks, the message list page by page with
// its filters, and the message dialog. In batch mode it shows one queued account at a time.
import { html, useState, useEffect, useRef, useCallback, useMemo } from "/lib.js";
import { Icon } from "/icons.js";
import { invoke } from "/shell.js";
import * as rules from "/preview_rules.js";
import { FolderTree } from "/folder_tree.js";
import { MessageTable } from "/preview_table.js";
import { FiltersDialog, EMPTY_DRAFT } from "/preview_filters.js";
import { MessageDialog } from "/message_dialog.js";
import { AccountMenu } from "/preview_accounts.js";

const FIRST_PAGE = Object.freeze({ offset: 0, hasMore: true, loading: false, loadingMore: false, error: "" });

// Dragging the divider sets the tree's width while the pointer stays within the allowed range.
function useDivider(setWidth) {
  const [dragging, setDragging] = useState(false);
  useEffect(() => {
    if (!dragging) return undefined;
    const style = document.body.style;
    const before = { cursor: style.cursor, userSelect: style.userSelect };
    style.cursor = "col-resize";
    style.userSelect = "none";
    const move = (e) => {
      if (e.clientX >= rules.TREE_WIDTH.min && e.clientX <= rules.TREE_WIDTH.max) setWidth(e.clientX);
    };
    const up = () => setDragging(false);
    window.addEventListener("mousemove", move);
    window.addEventListener("mouseup", up);
    return () => {
      window.removeEventListener("mousemove", move);
      window.removeEventListener("mouseup", up);
      style.cursor = before.cursor;
      style.userSelect = before.userSelect;
    };
  }, [dragging]);
  return { dragging, start: (e) => { e.preventDefault(); setDragging(true); } };
}

// The rows of the open folder, page by page; a request for an earlier folder or account is
// cancelled and its reply dropped.
function usePaging(folder, credentials, setMessages) {
  const [page, setPage] = useState(FIRST_PAGE);
  const pageRef = useRef(page);
  pageRef.current = page;
  const generation = useRef(0);
  const inFlight = useRef(false);
  const stopRequest = useRef(null);
  const abandon = () => {
    generation.current += 1;
    stopRequest.current?.abort();
  };

  const request = useCallback(
    (append) => {
      if (inFlight.current || !folder || !credentials) return;
      inFlight.current = true;
      const gen = generation.current;
      const offset = append ? pageRef.current.offset : 0;
      const current = () => gen === generation.current;
      setPage((p) => ({ ...p, loading: !append, loadingMore: append, error: "" }));
      const stop = new AbortController();
      stopRequest.current = stop;
      invoke("fetch_emails", { ...credentials, folder, offset, limit: rules.PAGE_SIZE }, { signal: stop.signal })
        .then((list) => {
          if (!current()) return;
          const rows = Array.isArray(list) ? list : [];
          setMessages((before) => rules.mergePage(before, rows, append));
          setPage((p) => ({ ...p, ...rules.nextPaging(offset, rows.length) }));
        })
        .catch((e) => current() && setPage((p) => ({ ...p, error: String(e) })))
        .finally(() => {
          if (!current()) return;
          inFlight.current = false;
          setPage((p) => ({ ...p, loading: false, loadingMore: false }));
        });
    },
    [folder, credentials, setMessages],
  );

  useEffect(() => {
    abandon();
    inFlight.current = false;
    setMessages([]);
    setPage(FIRST_PAGE);
    pageRef.current = FIRST_PAGE;
    request(false);
  }, [folder, credentials]);

  useEffect(() => abandon, []);
  return { page, request };
}

export function PreviewScreen({ mode, queue, folders, setFolders, messages, setMessages, credentials, setQueue }) {
  const batch = mode === "batch";
  const [accountIndex, setAccountIndex] = useState(0);
  const index = Math.min(accountIndex, Math.max(0, queue.length - 1));
  const account = batch ? queue[index] : null;
  const viewedFolders = (batch ? account?.folders : folders) ?? [];
  const viewedCredentials = batch ? account?.credentials ?? null : credentials;

  const [width, setWidth] = useState(rules.TREE_WIDTH.initial);
  const [expanded, setExpanded] = useState(() => new Set(["INBOX"]));
  const [openFolder, setOpenFolder] = useState(() => rules.firstFolderId(viewedFolders));
  const [search, setSearch] = useState("");
  const [filters, setFilters] = useState(rules.EMPTY_FILTERS);
  const [draft, setDraft] = useState(EMPTY_DRAFT);
  const [filtersOpen, setFiltersOpen] = useState(false);
  const [openRow, setOpenRow] = useState(null);
  const divider = useDivider(setWidth);
  const scrollRef = useRef(null);
  const markerRef = useRef(null);

  // Another account (or another folder list) opens its first folder; a tick keeps the open one.
  const firstId = rules.firstFolderId(viewedFolders);
  useEffect(() => setOpenFolder(firstId), [firstId, viewedCredentials]);

  const { page, request } = usePaging(openFolder, viewedCredentials, setMessages);
  useEffect(() => {
    if (scrollRef.current) scrollRef.current.scrollTop = 0;
  }, [openFolder, viewedCredentials]);

  // The marker under the table asks for the next page while it is in view. A failed page waits
  // for Retry instead of being asked for again and again.
  useEffect(() => {
    const marker = markerRef.current;
    if (!marker || typeof IntersectionObserver === "undefined") return undefined;
    const observer = new IntersectionObserver(
      (entries) => {
        if (!entries.some((e) => e.isIntersecting)) return;
        if (page.hasMore && !page.loading && !page.loadingMore && !page.error) request(true);
      },
      { root: scrollRef.current, threshold: 0.1 },
    );
    observer.observe(marker);
    return () => observer.disconnect();
  }, [page.loading, page.loadingMore, page.hasMore, page.offset, page.error, request]);

  const setViewedFolders = (next) => {
    if (batch) setQueue((q) => q.map((a, i) => (i === index ? { ...a, folders: next } : a)));
    else setFolders(next);
  };
  const toggleExpand = useCallback(
    (id) =>
      setExpanded((s) => {
        const n = new Set(s);
        if (n.has(id)) n.delete(id);
        else n.add(id);
        return n;
      }),
    [],
  );
  // The tree's rows keep one tick handler, which ticks in the folder list of the moment.
  const tick = useRef(null);
  tick.current = (id) => setViewedFolders(rules.toggleTick(viewedFolders, id));
  const onTick = useCallback((id) => tick.current(id), []);

  const shown = useMemo(() => rules.filterRows(messages, search, filters), [messages, search, filters]);
  const filtering = search !== "" || rules.filtersSet(filters);
  const busy = page.loading || page.loadingMore;
  const status = rules.statusLine({ shown: shown.length, loading: busy, error: page.error, hasMore: page.hasMore, searching: filtering });

  const applyFilters = (next, close) => {
    setFilters(next);
    if (close) setFiltersOpen(false);
  };
  const clearFilters = () => {
    setFilters(rules.EMPTY_FILTERS);
    setDraft(EMPTY_DRAFT);
  };

  return html`<section class="screen preview-screen">
    <${FolderTree} folders=${viewedFolders} imported=${batch && !!account && !(account.folders?.length > 0)} width=${width} expanded=${expanded} openId=${openFolder}
      onToggleExpand=${toggleExpand} onTick=${onTick}
      onOpen=${setOpenFolder} />
    <div class=${`pane-divider${divider.dragging ? " dragging" : ""}`} role="separator" aria-orientation="vertical"
      onMouseDown=${divider.start}></div>
    <div class="message-pane">
      <div class="message-toolbar">
        <label class="search-field">
          <${Icon} name="search" size=${15} />
          <input name="search" placeholder="Search..." value=${search} onInput=${(e) => setSearch(e.currentTarget.value)} />
        </label>
        <button class="button secondary filter-button" onClick=${() => setFiltersOpen(true)}>
          <${Icon} name="filter" size=${14} /> Filter</button>
        ${rules.filtersSet(filters) &&
        html`<button class="icon-button clear-filters" title="Clear Filters" aria-label="Clear Filters" onClick=${clearFilters}>
          <${Icon} name="close" size=${15} /></button>`}
        ${busy && html`<span class="spinner" role="progressbar" aria-label="Loading"></span>`}
        <span class="toolbar-fill"></span>
        ${batch && queue.length > 0 && html`<${AccountMenu} queue=${queue} index=${index} onChoose=${setAccountIndex} />`}
      </div>
      ${page.error &&
      html`<div class="error-line page-error" role="alert">
        <span>${page.error}</span>
        <button class="link-button" onClick=${() => request(messages.length > 0)}>
          <${Icon} name="refresh" size=${14} /> Retry</button>
      </div>`}
      <${MessageTable} folder=${openFolder} rows=${shown} status=${status} markerRef=${markerRef}
        scrollRef=${scrollRef} onOpen=${setOpenRow} />
    </div>
    ${filtersOpen &&
    html`<${FiltersDialog} draft=${draft} setDraft=${setDraft} onApply=${applyFilters}
      onClose=${() => setFiltersOpen(false)} />`}
    ${openRow &&
    html`<${MessageDialog} key=${openRow.id} row=${openRow} folder=${openFolder} credentials=${viewedCredentials}
      onClose=${() => setOpenRow(null)} />`}
  </section>`;
}
