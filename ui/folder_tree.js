// The folder pane: the account's folders as a tree with check boxes, the open folder marked.
import { html, memo, useMemo, useRef } from "/lib.js";
import { Icon } from "/icons.js";
import { buildTree, displayName, formatCount, rowChangedBy, rowClickAction, selectedCount } from "/preview_rules.js";
import { onActivateKey } from "/keys.js";
import { decodeFolderName } from "/folder_names.js";

function Row({ node, level, expanded, openId, onToggleExpand, onTick, onOpen }) {
  const hasChildren = node.subFolders.length > 0;
  const isExpanded = expanded.has(node.id);
  const isOpen = node.id === openId;
  const onRow = () => (rowClickAction(node) === "expand" ? onToggleExpand(node.id) : onOpen(node.id));
  const stop = (e) => e.stopPropagation();
  return html`<li role="treeitem" aria-expanded=${hasChildren ? isExpanded : undefined}>
    <div class=${`folder-row${isOpen ? " open" : ""}`} data-folder=${node.id} tabindex="0"
      onClick=${onRow} onKeyDown=${onActivateKey(onRow)}
      style=${{ paddingLeft: `${0.5 + 0.75 * level}rem` }} title=${decodeFolderName(node.name)}>
      <span class="folder-chevron-slot">
        ${hasChildren &&
        html`<button class=${`folder-chevron${isExpanded ? " turned" : ""}`} aria-label="Expand"
          onClick=${(e) => {
            stop(e);
            onToggleExpand(node.id);
          }}><${Icon} name="chevron" size=${14} /></button>`}
      </span>
      <input type="checkbox" class="folder-check" checked=${!!node.isSelected} onClick=${stop}
        onChange=${() => onTick(node.id)} aria-label=${`Select ${decodeFolderName(node.name)}`} />
      <img src=${isOpen ? "/open-folder.svg" : "/folder.svg"} alt="" width="18" height="18" />
      <span class="folder-name">${displayName(node)}</span>
      ${node.count > 0 && html`<span class="folder-count">${formatCount(node.count)}</span>`}
    </div>
    ${hasChildren &&
    isExpanded &&
    html`<ul role="group">
      ${node.subFolders.map(
        (child) => html`<${FolderRow} key=${child.id} node=${child} level=${level + 1} expanded=${expanded}
          openId=${openId} onToggleExpand=${onToggleExpand} onTick=${onTick} onOpen=${onOpen} />`,
      )}
    </ul>`}
  </li>`;
}

// A row renders again when its node (its folder or one below it) changed, or the expanded or open
// folders changed within it; the handlers are the screen's stable ones.
const FolderRow = memo(Row, (before, after) =>
  before.node !== after.node || before.level !== after.level || before.onToggleExpand !== after.onToggleExpand ||
  before.onTick !== after.onTick || before.onOpen !== after.onOpen || rowChangedBy(after.node, before, after));

// An account imported from a file has no folder list (it was never signed in): the pane says so
// instead of waiting for one.
export function FolderTree({ folders, imported, width, expanded, openId, onToggleExpand, onTick, onOpen }) {
  const kept = useRef(new Map());
  const roots = useMemo(() => buildTree(folders, kept.current), [folders]);
  const ticked = selectedCount(folders);
  return html`<aside class="folder-pane" style=${{ width: `${width}px` }}>
    <div class="folder-head">
      <span class="folder-title"><${Icon} name="folder" size=${15} /> Folders</span>
      ${ticked > 0 && html`<span class="folder-selected">${ticked} Selected</span>`}
    </div>
    ${folders.length === 0 && imported
      ? html`<div class="folder-loading folder-imported">
          This account was imported from a file. Its folders are not listed here; a run takes all of them.</div>`
      : folders.length === 0
      ? html`<div class="folder-loading"><span class="spinner"></span>Loading folders...</div>`
      : html`<ul class="folder-tree" role="tree">
          ${roots.map(
            (node, i) => html`<${FolderRow} key=${`${node.id}#${i}`} node=${node} level=${0} expanded=${expanded}
              openId=${openId} onToggleExpand=${onToggleExpand} onTick=${onTick} onOpen=${onOpen} />`,
          )}
        </ul>`}
  </aside>`;
}
