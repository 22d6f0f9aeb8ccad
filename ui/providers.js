// The source providers, their IMAP presets, the Zoho regions and the server directory.
//
// Routing in the back end reads the server text: only the Gmail host holds "gmail", only the
// Office 365 host "office365", only the Outlook.com and Windows Live Mail hosts "outlook", only the
// Zoho hosts "zoho." and the region.

const P = (id, label, icon, server, port = "993", ssl = true) =>
  server === undefined ? { id, label, icon } : { id, label, icon, preset: { server, port, ssl } };

export const PROVIDERS = [
  P("gmail", "Gmail", "gmail.svg", "imap.gmail.com"),
  P("office365", "Office 365", "office365.svg", "outlook.office365.com"),
  P("zoho", "Zoho Mail", "zohomail.svg", "imap.zoho.com"),
  P("amazon_workmail", "Amazon WorkMail", "amazon.svg", "imap.mail.us-east-1.awsapps.com"),
  P("zimbra", "Zimbra", "zimbra.svg"),
  P("lotus_notes", "Lotus Notes", "ibm-notes.svg"),
  P("yahoo", "Yahoo Mail", "yahoo.svg", "imap.mail.yahoo.com"),
  P("icloud", "iCloud Mail", "emlx.svg", "imap.mail.me.com"),
  P("aol", "AOL Mail", "aol.svg", "imap.aol.com"),
  P("hostinger", "Hostinger Mail", "Hostinger.svg", "imap.hostinger.com"),
  P("protonmail", "ProtonMail", "protonmail.svg", "127.0.0.1", "1143", false),
  P("tutanota", "Tutanota", "tutanota.svg", "127.0.0.1", "1143", false),
  P("gmx", "GMX Mail", "gmx.svg", "imap.gmx.com"),
  P("mail_com", "Mail.com", "mail-com.svg", "imap.mail.com"),
  P("yandex", "Yandex Mail", "yandex.svg", "imap.yandex.com"),
  P("fastmail", "Fastmail", "fastmail.svg", "imap.fastmail.com"),
  P("mail_ru", "Mail.ru", "mail_ru.svg", "imap.mail.ru"),
  P("ionos", "1&1 IONOS", "1&1.svg", "imap.ionos.com"),
  P("rackspace", "Rackspace Email", "rackspace.svg", "secure.emailsrvr.com"),
  P("godaddy", "GoDaddy (Workspace)", "godaddy.svg", "imap.secureserver.net"),
  P("dreamhost", "DreamHost", "dreamhost.svg", "imap.dreamhost.com"),
  P("namecheap", "Namecheap Private", "namecheap.svg", "mail.privateemail.com"),
  P("gandi", "Gandi.net", "gandi.svg", "mail.gandi.net"),
  P("hetzner", "Hetzner", "hetzner.svg", "mail.your-server.de"),
  P("ovh", "OVHcloud", "OVHcloud.svg", "ssl0.ovh.net"),
  P("tonline", "Telekom (T-Online)", "T-Online.svg", "secureimap.t-online.de"),
  P("webde", "Web.de", "web-de.svg", "imap.web.de"),
  P("posteo", "Posteo", "posteo.svg", "posteo.de"),
  P("mailbox", "Mailbox.org", "mailbox.svg", "imap.mailbox.org"),
  P("comcast", "Xfinity (Comcast)", "Xfinity.svg", "imap.comcast.net"),
  P("spectrum", "Spectrum (Charter)", "Spectrum.svg", "mobile.charter.net"),
  P("cox", "Cox Mail", "cox.svg", "imap.cox.net"),
  P("btinternet", "BT Mail", "bt.svg", "mail.btinternet.com"),
  P("runbox", "Runbox", "Runbox.svg", "mail.runbox.com"),
  P("earthlink", "EarthLink", "earthlink.svg", "imap.earthlink.net", "143", false),
  P("rediff", "Rediffmail", "rediff.svg", "imap.rediffmail.com"),
  P("siteground", "SiteGround", "siteground.svg", "imap.siteground.com"),
  P("inmotion", "InMotion Hosting", "Inmotion Hosting.svg", "secure.inmotionhosting.com"),
  P("liquidweb", "Liquid Web", "liquidweb.svg", "mail.liquidweb.com"),
  P("a2hosting", "A2 Hosting", "A2hosting.svg", "mail.a2hosting.com"),
  P("interserver", "InterServer", "interserver.svg", "mail.interserver.net"),
  P("justhost", "JustHost", "justhost.svg", "mail.justhost.com"),
  P("exchange", "Exchange Server", "exchange.svg"),
  P("outlook_com", "Outlook.com", "office365.svg", "imap-mail.outlook.com"),
  P("icewarp", "IceWarp", "icewarp.svg", "mail.icewarp.com"),
  P("windows_live_mail", "Windows Live Mail", "microsoft.svg", "imap-mail.outlook.com"),
  P("imap", "IMAP (Manual)", "imap.svg"),
];

export const providerById = (id) => PROVIDERS.find((p) => p.id === id);

export const ZOHO_REGIONS = [
  { id: "com", label: "US (.com)" },
  { id: "in", label: "India (.in)" },
  { id: "eu", label: "Europe (.eu)" },
  { id: "com.cn", label: "China (.com.cn)" },
  { id: "com.au", label: "Australia (.com.au)" },
  { id: "jp", label: "Japan (.jp)" },
];

// Zoho's IMAP host of a region (region "com" for an unknown one).
export function zohoHost(region) {
  const known = ZOHO_REGIONS.some((r) => r.id === region);
  return `imap.zoho.${known ? region : "com"}`;
}

export const HOSTINGER_DOMAIN = "hostinger.com";
export const GODADDY_DOMAIN = "secureserver.net";

// A fresh form for a provider.
export function newForm() {
  return {
    email: "",
    password: "",
    authMode: "standard",
    tenantId: "",
    clientId: "",
    clientSecret: "",
    imapServer: "",
    imapPort: "993",
    imapSsl: true,
    zohoRegion: "com",
    hostingerDomain: HOSTINGER_DOMAIN,
    godaddyDomain: GODADDY_DOMAIN,
    exchangeDomain: "",
    isAuthenticated: false,
    loginData: null,
  };
}

// The server a provider's form is kept at (undefined where the user gives it).
function expectedServer(provider, form) {
  if (provider.id === "zoho") return zohoHost(form.zohoRegion);
  if (provider.id === "hostinger") return `imap.${form.hostingerDomain || HOSTINGER_DOMAIN}`;
  if (provider.id === "godaddy") return `imap.${form.godaddyDomain || GODADDY_DOMAIN}`;
  return provider.preset?.server;
}

// The form brought in line with its provider's preset; the same object when nothing changes.
export function synchronisedForm(id, form) {
  const provider = providerById(id);
  if (!provider || id === "imap") return form;
  if (provider.preset) {
    const server = expectedServer(provider, form);
    const port = provider.preset.port ?? "993";
    if (form.imapServer === server && form.imapPort === port) return form;
    return { ...form, imapServer: server, imapPort: port, imapSsl: provider.preset.ssl ?? true };
  }
  if (["zimbra", "lotus_notes", "exchange"].includes(id)) {
    let next = form;
    if (form.imapPort !== "993" || form.imapSsl !== true) next = { ...next, imapPort: "993", imapSsl: true };
    if (id === "exchange" && form.exchangeDomain) {
      const server = `mail.${form.exchangeDomain}`;
      if (next.imapServer !== server) next = { ...next, imapServer: server };
    }
    return next;
  }
  return form;
}

// The IMAP Server Directory: [id, name, host, port, ssl, tint].
const D = (id, name, host, port = "993", ssl = true, tint) => ({ id, name, host, port, ssl, tint });
export const SERVER_DIRECTORY = [
  D("gmail", "Gmail (Google Mail)", "imap.gmail.com", "993", true, "#ea4335"),
  D("outlook", "Outlook / Hotmail / Live", "imap-mail.outlook.com", "993", true, "#0078d4"),
  D("office365", "Office 365 / Microsoft 365", "outlook.office365.com", "993", true, "#d83b01"),
  D("yahoo", "Yahoo Mail", "imap.mail.yahoo.com", "993", true, "#6001d2"),
  D("icloud", "iCloud Mail", "imap.mail.me.com", "993", true, "#3b82f6"),
  D("aol", "AOL Mail", "imap.aol.com", "993", true, "#1d4ed8"),
  D("zoho_in", "Zoho Mail (India)", "imap.zoho.in", "993", true, "#e42527"),
  D("zoho_eu", "Zoho Mail (Europe)", "imap.zoho.eu", "993", true, "#e42527"),
  D("protonmail", "ProtonMail (via Bridge)", "127.0.0.1", "1143", false, "#6d4aff"),
  D("tutanota", "Tutanota (via Bridge)", "127.0.0.1", "1143", false, "#a01e20"),
  D("gmx", "GMX Mail", "imap.gmx.com", "993", true, "#1c449b"),
  D("mail_com", "Mail.com", "imap.mail.com", "993", true, "#004788"),
  D("yandex", "Yandex Mail", "imap.yandex.com", "993", true, "#fc3f1d"),
  D("fastmail", "Fastmail", "imap.fastmail.com", "993", true, "#0067b9"),
  D("mail_ru", "Mail.ru", "imap.mail.ru", "993", true, "#005ff9"),
  D("ionos", "1&1 IONOS", "imap.ionos.com", "993", true, "#003d8f"),
  D("rackspace", "Rackspace Email", "secure.emailsrvr.com", "993", true, "#c40022"),
  D("bluehost", "Bluehost", "mail.example.com", "993", true, "#2f6fd1"),
  D("hostgator", "HostGator", "mail.example.com", "993", true, "#f4a100"),
  D("godaddy", "GoDaddy (Workspace Email)", "imap.secureserver.net", "993", true, "#1bdbdb"),
  D("dreamhost", "DreamHost", "imap.dreamhost.com", "993", true, "#0073ec"),
  D("namecheap", "Namecheap Private Email", "mail.privateemail.com", "993", true, "#de3723"),
  D("gandi", "Gandi.net", "mail.gandi.net", "993", true, "#1d2836"),
  D("hetzner", "Hetzner", "mail.your-server.de", "993", true, "#d50c2d"),
  D("ovh", "OVHcloud", "ssl0.ovh.net", "993", true, "#123f6d"),
  D("tonline", "Telekom (T-Online)", "secureimap.t-online.de", "993", true, "#e20074"),
  D("webde", "Web.de", "imap.web.de", "993", true, "#ffd800"),
  D("posteo", "Posteo", "posteo.de", "993", true, "#5f9e3c"),
  D("mailbox", "Mailbox.org", "imap.mailbox.org", "993", true, "#3b7d23"),
  D("comcast", "Xfinity (Comcast)", "imap.comcast.net", "993", true, "#6138f5"),
  D("spectrum", "Spectrum (Charter)", "mobile.charter.net", "993", true, "#0099d8"),
  D("cox", "Cox Mail", "imap.cox.net", "993", true, "#00aeef"),
  D("btinternet", "BT Mail", "mail.btinternet.com", "993", true, "#5514b4"),
  D("runbox", "Runbox", "mail.runbox.com", "993", true, "#005c99"),
  D("earthlink", "EarthLink", "imap.earthlink.net", "143", false, "#0d4f8b"),
  D("rediff", "Rediffmail", "imap.rediffmail.com", "993", true, "#e1261c"),
  D("hostinger", "Hostinger Mail", "imap.hostinger.com", "993", true, "#673de6"),
  D("siteground", "SiteGround", "imap.siteground.com", "993", true, "#7b5cd6"),
  D("inmotion", "InMotion Hosting", "secure.inmotionhosting.com", "993", true, "#f26722"),
  D("liquidweb", "Liquid Web", "mail.liquidweb.com", "993", true, "#0a5fb4"),
  D("a2hosting", "A2 Hosting", "mail.a2hosting.com", "993", true, "#7eb636"),
  D("interserver", "InterServer", "mail.interserver.net", "993", true, "#1f5fa6"),
  D("justhost", "JustHost", "mail.justhost.com", "993", true, "#2c6eb5"),
  D("amazon_workmail", "Amazon WorkMail", "imap.mail.us-east-1.awsapps.com", "993", true, "#ff9900"),
  D("lotus_notes", "Lotus Notes (HCL Domino)", "mail.example.com", "993", true, "#0f62fe"),
  D("dovecot", "Dovecot (Self-Hosted)", "mail.example.com", "993", true, "#54bc4a"),
  D("cyrus", "Cyrus IMAP (Self-Hosted)", "imap.example.com", "993", true, "#5c6bc0"),
  D("hmailserver", "hMailServer (Windows)", "mail.example.com", "993", true, "#3f51b5"),
  D("zimbra", "Zimbra Mail Server", "mail.example.com", "993", true, "#d32f2f"),
  D("kerio", "Kerio Connect", "imap.example.com", "993", true, "#00897b"),
  D("roundcube", "Roundcube (Webmail client)", "mail.example.com", "993", true, "#37beff"),
  D("exchange", "Exchange Server", "mail.example.com", "993", true, "#0364b8"),
  D("icewarp", "IceWarp", "mail.example.com", "993", true, "#00a0e3"),
  D("outlook_com", "Outlook.com / Hotmail", "imap-mail.outlook.com", "993", true, "#0078d4"),
];

export function directoryIcon(id) {
  if (id.startsWith("gmail")) return "mail";
  if (id.includes("zoho") || id.includes("yandex")) return "globe";
  return "server";
}
