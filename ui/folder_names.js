// IMAP folder names travel in modified UTF-7 ("Entw&APw-rfe" for "Entwürfe"). People read them
// decoded; commands keep sending the server's own names.

const B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

// The UTF-16 text of one shifted run (the part between "&" and "-"), or null when it is no
// well-formed run: unknown letters, bits left over, or an unpaired surrogate.
function decodeRun(run) {
  let bits = 0;
  let value = 0;
  const units = [];
  for (const c of run) {
    const digit = B64.indexOf(c);
    if (digit < 0) return null;
    value = (value << 6) | digit;
    bits += 6;
    if (bits >= 16) {
      bits -= 16;
      units.push((value >> bits) & 0xffff);
      value &= (1 << bits) - 1;
    }
  }
  if (units.length === 0 || bits >= 6 || value !== 0) return null;
  for (let i = 0; i < units.length; i++) {
    const u = units[i];
    if (u >= 0xd800 && u <= 0xdbff) {
      const next = units[i + 1];
      if (!(next >= 0xdc00 && next <= 0xdfff)) return null;
      i++;
    } else if (u >= 0xdc00 && u <= 0xdfff) {
      return null;
    }
  }
  return String.fromCharCode(...units);
}

// `text` with every well-formed modified UTF-7 run decoded and "&-" read as "&"; anything else
// (a plain "&", a broken run) stays as it was.
export function decodeFolderName(text) {
  const s = String(text ?? "");
  if (!s.includes("&")) return s;
  return s.replace(/&([A-Za-z0-9+,]*)-/g, (whole, run) => {
    if (run === "") return "&";
    return decodeRun(run) ?? whole;
  });
}
