// A message's HTML as the sandboxed frame shows it. Pictures of the message's own parts ("cid:"
// addresses) become data addresses. Remote content (http, https and protocol-relative addresses
// of pictures and media) is taken out until the user asks for it, and the frame's
// own Content-Security-Policy lets nothing but data addresses load, or remote pictures besides
// once they were asked for; so a tracking picture cannot tell the sender the message was read.
// The message is parsed with DOMParser, which loads and runs nothing.

const REMOTE = /^\s*(?:https?:)?\/\//i;
const CID = /^\s*cid:/i;
const CSS_URL = /url\(\s*(['"]?)([^'")]*)\1\s*\)/gi;
const MEDIA_ATTRIBUTES = ["src", "background", "poster"];

const FRAME_STYLE = `body { margin: 0; padding: 20px; font-family: system-ui, -apple-system, "Segoe UI", "Noto Sans", sans-serif;
  line-height: 1.6; color: #333; background: #fff; overflow-wrap: break-word; }
img { max-width: 100%; height: auto; }
a { color: #007bff; text-decoration: none; }
a:hover { text-decoration: underline; }`;

export function framePolicy(showRemote) {
  const remote = showRemote ? " http: https:" : "";
  return `default-src 'none'; img-src data:${remote}; media-src data:${remote}; style-src 'unsafe-inline'; font-src data:`;
}

// content id -> data address, from the details' inline_images.
export function cidAddresses(images) {
  const map = new Map();
  for (const image of Array.isArray(images) ? images : [])
    if (image?.content_id && !map.has(image.content_id))
      map.set(image.content_id, `data:${image.mime_type};base64,${image.data}`);
  return map;
}

function cidTarget(value, pictures) {
  let id = value.trim().slice(4);
  try {
    id = decodeURIComponent(id);
  } catch {
    // a malformed escape is looked up as written
  }
  return pictures.get(id) ?? null;
}

// The text of a style with its url() addresses resolved: cid: addresses become their pictures and
// remote ones are emptied unless shown. `found` counts the remote ones.
function rewriteCss(text, pictures, showRemote, found) {
  return text.replace(CSS_URL, (whole, quote, address) => {
    if (CID.test(address)) {
      const data = cidTarget(address, pictures);
      return data ? `url("${data}")` : whole;
    }
    if (REMOTE.test(address)) {
      found.count += 1;
      return showRemote ? whole : "url()";
    }
    return whole;
  });
}

function rewriteSrcset(value, pictures, showRemote, found) {
  const candidates = value.split(",").map((c) => c.trim()).filter(Boolean);
  let remote = false;
  const out = candidates.map((c) => {
    const [address, ...rest] = c.split(/\s+/);
    if (CID.test(address)) return [cidTarget(address, pictures) ?? address, ...rest].join(" ");
    if (REMOTE.test(address)) remote = true;
    return c;
  });
  if (remote) found.count += 1;
  return remote && !showRemote ? null : out.join(", ");
}

function rewriteElement(el, pictures, showRemote, found) {
  for (const name of MEDIA_ATTRIBUTES) {
    const value = el.getAttribute(name);
    if (value === null) continue;
    if (CID.test(value)) {
      const data = cidTarget(value, pictures);
      if (data) el.setAttribute(name, data);
    } else if (REMOTE.test(value)) {
      found.count += 1;
      if (!showRemote) el.removeAttribute(name);
    }
  }
  const srcset = el.getAttribute("srcset");
  if (srcset !== null) {
    const next = rewriteSrcset(srcset, pictures, showRemote, found);
    if (next === null) el.removeAttribute("srcset");
    else el.setAttribute("srcset", next);
  }
  const style = el.getAttribute("style");
  if (style !== null && /url\(/i.test(style)) el.setAttribute("style", rewriteCss(style, pictures, showRemote, found));
}

// The frame's document for `bodyHtml`: { html, remote } where remote counts the remote addresses
// found (shown or held back).
export function messageFrame(bodyHtml, images, showRemote = false) {
  const doc = new DOMParser().parseFromString(String(bodyHtml ?? ""), "text/html");
  const pictures = cidAddresses(images);
  const found = { count: 0 };
  // What could load or navigate by itself: style sheet links, refresh, a base address.
  for (const el of doc.querySelectorAll("link, meta[http-equiv], base, script")) el.remove();
  for (const el of doc.querySelectorAll("*")) rewriteElement(el, pictures, showRemote, found);
  for (const el of doc.querySelectorAll("style")) el.textContent = rewriteCss(el.textContent, pictures, showRemote, found);

  const head = doc.head;
  const policy = doc.createElement("meta");
  policy.setAttribute("http-equiv", "Content-Security-Policy");
  policy.setAttribute("content", framePolicy(showRemote));
  const charset = doc.createElement("meta");
  charset.setAttribute("charset", "utf-8");
  const base = doc.createElement("base");
  base.setAttribute("target", "_blank");
  const style = doc.createElement("style");
  style.textContent = FRAME_STYLE;
  head.prepend(policy, charset, base, style);
  return { html: `<!DOCTYPE html>${doc.documentElement.outerHTML}`, remote: found.count };
}
