// The message dialog: the opened row's content by folder kind, its attachments with preview and
// download, an enlarge switch. A message's HTML is shown in a sandboxed frame where its scripts
// never run and nothing remote loads until asked for; its links open outside the application.
import { html, useState, useEffect, useRef, useMemo } from "/lib.js";
import { Icon } from "/icons.js";
import { Modal } from "/modal.js";
import { invoke } from "/shell.js";
import * as rules from "/preview_rules.js";
import { onActivateKey } from "/keys.js";
import { messageFrame } from "/message_html.js";

const KIND_ICONS = { picture: "image", document: "document", archive: "archive", media: "media", clip: "paperclip" };

function Detail({ icon, label, children }) {
  return html`<div class="item-detail">
    <span class="item-detail-icon"><${Icon} name=${icon} size=${15} /></span>
    <div><div class="item-detail-label">${label}</div><div class="item-detail-value">${children}</div></div>
  </div>`;
}

function CalendarBody({ row, details }) {
  return html`<div class="item-view">
    <h3 class="item-title">${row.subject}</h3>
    <div class="item-when"><${Icon} name="clock" size=${15} />${`${details.start ?? ""} — ${details.end ?? ""}`}</div>
    <${Detail} icon="pin" label="Location">${details.location || "Online Meeting"}<//>
    <${Detail} icon="user" label="Organizer">${row.from}<//>
    <div class="item-detail-label">Description</div>
    <div class="item-description">${details.description || "No description provided."}</div>
  </div>`;
}

function ContactBody({ row, details }) {
  return html`<div class="item-view">
    <h3 class="item-title">${row.subject}</h3>
    <div class="item-subtitle">${details.jobTitle || "Contact"}</div>
    <${Detail} icon="mail" label="Email Address">${row.from}<//>
    <${Detail} icon="phone" label="Phone Number">${details.phone || "Not provided"}<//>
    <${Detail} icon="building" label="Company">${details.company || "Personal Contact"}<//>
    <${Detail} icon="globe" label="Website">${details.website || "N/A"}<//>
  </div>`;
}

// The HTML body in its sandboxed frame; remote pictures wait for "Show them", for this message.
function HtmlBody({ content }) {
  const [showRemote, setShowRemote] = useState(false);
  const frame = useMemo(
    () => messageFrame(content.body_html, content.inline_images, showRemote),
    [content, showRemote],
  );
  return html`${frame.remote > 0 && !showRemote &&
    html`<div class="remote-bar" role="status">
      <${Icon} name="image" size=${15} />
      <span>Remote images are hidden.</span>
      <button class="link-button show-remote" onClick=${() => setShowRemote(true)}>Show them</button>
    </div>`}
    <iframe class="message-frame" title="Email Content"
      sandbox="allow-popups allow-popups-to-escape-sandbox" srcdoc=${frame.html}></iframe>`;
}

function MessageBody({ folder, row, content }) {
  const kind = rules.bodyKind(folder);
  if (kind === "calendar") return html`<${CalendarBody} row=${row} details=${rules.itemDetails(content.body_text)} />`;
  if (kind === "contacts") return html`<${ContactBody} row=${row} details=${rules.itemDetails(content.body_text)} />`;
  if (kind === "text")
    return html`<div class="item-view">
      <h3 class="item-title">${row.subject}</h3>
      ${content.body_text ? html`<pre class="message-text">${content.body_text}</pre>` : html`<p class="muted">No content available.</p>`}
    </div>`;
  if (content.body_html) return html`<${HtmlBody} content=${content} />`;
  if (content.body_text) return html`<pre class="message-text">${content.body_text}</pre>`;
  return html`<p class="muted message-none">No message content available.</p>`;
}

// Whether the web engine says it may play a media type ("" is a plain no).
function playable(mimeType) {
  return document.createElement("video").canPlayType(mimeType) !== "";
}

function AttachmentPreview({ attachment, state, onClose }) {
  // A video or sound the engine cannot decode shows the same line as a type without a preview,
  // instead of a player that waits for ever.
  const [unplayable, setUnplayable] = useState(false);
  const kind = rules.previewKind(attachment.mime_type);
  const media = kind === "video" || kind === "audio";
  let view;
  if (state.loading) view = html`<div class="preview-wait"><span class="spinner"></span>Loading Preview...</div>`;
  else if (!state.url) view = null;
  else if (kind === "picture") view = html`<img class="preview-media" src=${state.url} alt=${rules.shownFileName(attachment.filename)} />`;
  else if (media && !unplayable && playable(attachment.mime_type)) {
    const fail = () => setUnplayable(true);
    view = kind === "video"
      ? html`<video class="preview-media" src=${state.url} controls onError=${fail}></video>`
      : html`<audio class="preview-audio" src=${state.url} controls onError=${fail}></audio>`;
  } else view = html`<p class="muted">Visual preview not available for this file type.</p>`;
  return html`<div class="attachment-preview">
    <div class="attachment-preview-head">
      <span class="attachment-preview-name">${rules.shownFileName(attachment.filename)}</span>
      <button class="icon-button" title="Close Preview" aria-label="Close Preview" onClick=${onClose}>
        <${Icon} name="close" size=${14} /></button>
    </div>
    ${view}
  </div>`;
}

export function MessageDialog({ row, folder, credentials, onClose }) {
  const [content, setContent] = useState(null);
  const [failed, setFailed] = useState(false);
  const [previewed, setPreviewed] = useState(null); // index of the attachment shown
  const [preview, setPreview] = useState({ loading: false, url: "" });
  const [notice, setNotice] = useState(null);
  const [listOpen, setListOpen] = useState(true);
  const [enlarged, setEnlarged] = useState(false);
  const alive = useRef(true);
  const noticeTimer = useRef(null);
  const previewCall = useRef(0);
  // Attachments being saved: a second click (a double click) on one of them saves no second copy.
  const saving = useRef(new Set());

  const args = { ...credentials, folder, uid: row.id };

  useEffect(() => {
    alive.current = true;
    // Closed before the message came: the program stops fetching it.
    const stop = new AbortController();
    invoke("fetch_email_details", args, { signal: stop.signal })
      .then((c) => alive.current && setContent(c))
      .catch((e) => {
        if (!alive.current) return;
        console.error("fetch_email_details failed", e);
        setFailed(true);
      });
    return () => {
      alive.current = false;
      stop.abort();
      clearTimeout(noticeTimer.current);
    };
  }, []);

  // The notice floats over the dialog's lower edge, so it never moves the list under the pointer.
  const show = (text, kind, ms) => {
    clearTimeout(noticeTimer.current);
    setNotice(text === null ? null : { text, kind });
    if (ms) noticeTimer.current = setTimeout(() => alive.current && setNotice(null), ms);
  };

  const togglePreview = (index) => {
    const call = ++previewCall.current;
    if (previewed === index) {
      setPreviewed(null);
      setPreview({ loading: false, url: "" });
      return;
    }
    const a = content.attachments[index];
    setPreviewed(index);
    setPreview({ loading: true, url: "" });
    invoke("get_attachment_preview", { ...args, filename: a.filename })
      .then((b64) => {
        if (alive.current && call === previewCall.current) setPreview({ loading: false, url: `data:${a.mime_type};base64,${b64}` });
      })
      .catch((e) => {
        if (!alive.current || call !== previewCall.current) return;
        setPreviewed(null);
        setPreview({ loading: false, url: "" });
        show(`Preview failed: ${e}`, "error");
      });
  };

  const download = (e, a, index) => {
    e.stopPropagation();
    if (saving.current.has(index)) return;
    saving.current.add(index);
    show(`Downloading ${rules.shownFileName(a.filename)}...`, "success");
    invoke("download_attachment", { ...args, filename: a.filename })
      .then((path) => alive.current && show(`Saved to Downloads: ${rules.savedName(path, a.filename)}`, "success", 5000))
      .catch((err) => alive.current && show(`Download failed: ${err}`, "error"))
      .finally(() => saving.current.delete(index));
  };

  const attachments = content?.attachments ?? [];
  const loading = !content && !failed;
  return html`<${Modal} title=${row.subject || "Message Preview"} onClose=${onClose}
    className=${`message-dialog${enlarged ? " enlarged" : ""}`}>
    <div class="message-meta">
      <span class="message-from"><span class="muted">From:</span> ${row.from}</span>
      ${attachments.length > 0 && html`<span class="attachment-count"><${Icon} name="paperclip" size=${12} />${attachments.length} Attachments</span>`}
      <span class="message-date muted">${row.date}</span>
      <button class="icon-button enlarge" title=${enlarged ? "Restore" : "Enlarge"} aria-label="Enlarge"
        onClick=${() => setEnlarged((v) => !v)}><${Icon} name=${enlarged ? "shrink" : "expand"} size=${15} /></button>
    </div>
    ${notice &&
    html`<div class=${`notice ${notice.kind}`} role="status">
      <span class="notice-text">${notice.text}</span>
      <button class="icon-button" title="Dismiss" aria-label="Dismiss" onClick=${() => show(null)}>
        <${Icon} name="close" size=${13} /></button>
    </div>`}
    <div class="message-scroll">
      ${attachments.length > 0 &&
      html`<div class="attachments">
        <button class="attachments-head" aria-expanded=${listOpen} onClick=${() => setListOpen((v) => !v)}>
          <${Icon} name=${listOpen ? "chevronDown" : "chevron"} size=${14} />
          <${Icon} name="paperclip" size=${14} /> ${attachments.length} Attachments
        </button>
        ${listOpen &&
        html`<ul class="attachment-list">
          ${attachments.map(
            (a, i) => html`<li key=${i} class=${`attachment-row${previewed === i ? " active" : ""}`}
              data-filename=${a.filename} tabindex="0" onClick=${() => togglePreview(i)}
              onKeyDown=${onActivateKey(() => togglePreview(i))}>
              <span class=${`attachment-icon ${rules.attachmentKind(a.mime_type)}`}>
                <${Icon} name=${KIND_ICONS[rules.attachmentKind(a.mime_type)]} size=${16} /></span>
              <span class="attachment-text">
                <span class="attachment-name" title=${rules.shownFileName(a.filename)}>${rules.shownFileName(a.filename)}</span>
                <span class="attachment-info" title=${a.mime_type}>${`${rules.sizeText(a.size)} • ${rules.subtype(a.mime_type)}`}</span>
              </span>
              <button class="icon-button" title="Download" aria-label="Download" onClick=${(e) => download(e, a, i)}>
                <${Icon} name="download" size=${15} /></button>
            </li>`,
          )}
        </ul>`}
      </div>`}
      ${previewed !== null && content &&
      html`<${AttachmentPreview} key=${previewed} attachment=${attachments[previewed]} state=${preview}
        onClose=${() => togglePreview(previewed)} />`}
      ${loading && html`<div class="message-wait"><span class="spinner"></span>Downloading Message Content...</div>`}
      ${failed && html`<p class="error-line">Could not load message content.</p>`}
      ${content && html`<div class="message-body"><${MessageBody} folder=${folder} row=${row} content=${content} /></div>`}
    </div>
    <div class="message-foot">
      <span class="muted mono">UID: ${row.id}</span>
      <button class="button secondary" onClick=${onClose}>Close</button>
    </div>
  <//>`;
}
