// The sign-in form of one provider, and the view of a signed-in account.
import { html } from "/lib.js";
import { Icon } from "/icons.js";
import { ZOHO_REGIONS, GODADDY_DOMAIN } from "/providers.js";
import { signInName } from "/oauth.js";

const OAUTH_PROVIDERS = ["gmail", "office365", "zoho"];

function Field({ label, children, hint }) {
  return html`<label class="field">
    <span class="field-label">${label}</span>
    ${children}
    ${hint && html`<span class="field-hint">${hint}</span>`}
  </label>`;
}

function TextInput({ form, name, update, type = "text", placeholder = "", autocomplete = "off" }) {
  return html`<input class="input" type=${type} name=${name} value=${form[name]}
    placeholder=${placeholder} autocomplete=${autocomplete} spellcheck="false"
    onInput=${(e) => update({ [name]: e.currentTarget.value })} />`;
}

function PrefixedInput({ prefix, ...rest }) {
  return html`<div class="prefixed"><span class="prefix">${prefix}</span><${TextInput} ...${rest} /></div>`;
}

// The provider's own fields above the address; the migration target's form leaves out the domain
// hints.
function ProviderExtras({ id, form, update, target }) {
  const props = { form, update };
  switch (id) {
    case "zoho":
      return html`<${Field} label="Select Zoho Region">
        <select class="input" name="zohoRegion" value=${form.zohoRegion}
          onChange=${(e) => update({ zohoRegion: e.currentTarget.value })}>
          ${ZOHO_REGIONS.map((r) => html`<option value=${r.id}>${r.label}</option>`)}
        </select></${Field}>`;
    case "hostinger":
      return html`<${Field} label="Hostinger Domain"
        hint=${!target && "Example: yourdomain.com for IMAP.yourdomain.com"}>
        <${PrefixedInput} prefix="IMAP." name="hostingerDomain" ...${props} /></${Field}>`;
    case "godaddy":
      return html`<${Field} label="GoDaddy Server Domain" hint=${!target && `Default: ${GODADDY_DOMAIN}`}>
        <${PrefixedInput} prefix="IMAP." name="godaddyDomain" ...${props} /></${Field}>`;
    case "exchange":
      return html`<${Field} label="Exchange Server Domain">
        <${PrefixedInput} prefix="MAIL." name="exchangeDomain" placeholder="yourcompany.com" ...${props} /></${Field}>`;
    case "zimbra":
      return html`<${Field} label="Zimbra Server Address" hint="Provide your enterprise Zimbra IMAP server">
        <${TextInput} name="imapServer" placeholder="mail.yourcompany.com" ...${props} /></${Field}>`;
    case "lotus_notes":
      return html`<${Field} label="Lotus Notes Server Address" hint="Provide your HCL Domino/Notes IMAP server">
        <${TextInput} name="imapServer" placeholder="mail.yourcompany.com" ...${props} /></${Field}>`;
    default:
      return null;
  }
}

// The form of the source account, or with `target` the form of the migration target (shown only
// while the target is signed out): no divider and no hints, "Office 365" on Microsoft's button,
// Connect Account for every provider.
export function SignInForm({ id, form, update, busy, error, onConnect, onCancel, onBrowserSignIn, onDirectory, target = false }) {
  const props = { form, update };
  const oauth = OAUTH_PROVIDERS.includes(id);
  const name = target && id === "office365" ? "Office 365" : signInName(id);
  const showConnect = target || !(id === "gmail" && form.authMode === "modern");
  const emailHint = !target ? "you@example.com" : id === "gmail" ? "yourname@gmail.com" : "Email address";
  // Enter in any field connects, as the Connect Account button does.
  const submit = (e) => {
    e.preventDefault();
    if (!busy && showConnect) onConnect();
  };
  return html`<form class="signin-form" novalidate onSubmit=${submit}>
    ${!target && html`<div class="divider"><span>account credentials</span></div>`}
    <${ProviderExtras} id=${id} target=${target} ...${props} />
    ${oauth &&
    (form.isAuthenticated && !target
      ? html`<div class="verified">
          <span class="verified-icon"><${Icon} name="check" size=${14} /></span>
          <div class="verified-text"><strong>Account Verified</strong><span>${form.email}</span></div>
          <button class="button secondary small" type="button" disabled=${busy} onClick=${onBrowserSignIn}>Switch Account</button>
        </div>`
      : html`<button class="button oauth" type="button" disabled=${busy} onClick=${onBrowserSignIn}>
          <img src=${`/${id === "zoho" ? "zohomail" : id}.svg`} alt="" width="18" height="18" />
          ${"Sign in with " + name}</button>`)}
    ${id !== "office365" &&
    html`<${Field} label="Email Address">
        <${TextInput} name="email" type="email" placeholder=${emailHint} ...${props} /></${Field}>
      <${Field} label=${id === "imap" ? "Password" : "App Password / Password"}>
        <${TextInput} name="password" type="password" placeholder="••••••••" ...${props} /></${Field}>`}
    ${id === "office365" && (target || !form.isAuthenticated) &&
    html`<${Field} label="Email Address">
        <${TextInput} name="email" type="email" placeholder="Admin or User Email" ...${props} /></${Field}>
      <div class="field-row">
        <${Field} label="Tenant ID"><${TextInput} name="tenantId" placeholder="Tenant GUID" ...${props} /></${Field}>
        <${Field} label="Client ID"><${TextInput} name="clientId" placeholder="Client GUID" ...${props} /></${Field}>
      </div>
      <${Field} label="Client Secret">
        <${TextInput} name="clientSecret" type="password" ...${props} /></${Field}>`}
    ${id === "imap" &&
    html`<${Field} label="Incoming Server">
        <div class="input-with-button">
          <${TextInput} name="imapServer" placeholder="imap.example.com" ...${props} />
          <button class="button secondary" type="button" onClick=${onDirectory}>
            <${Icon} name="server" size=${14} /> Select Server</button>
        </div></${Field}>
      <div class="field-row port-row">
        <${Field} label="Port"><${TextInput} name="imapPort" placeholder="993" ...${props} /></${Field}>
        <label class="check">
          <input type="checkbox" name="imapSsl" checked=${form.imapSsl}
            onChange=${(e) => update({ imapSsl: e.currentTarget.checked })} />
          Use SSL / TLS
        </label>
      </div>`}
    ${error && html`<div class="error-line" role="alert">${error}</div>`}
    ${showConnect &&
    html`<div class="connect-row">
      <button class="button primary wide connect" type="submit" disabled=${busy}>
        ${busy ? (target ? "Connecting..." : "Connecting... ") : "Connect Account"}</button>
      ${busy && onCancel &&
      html`<button class="button secondary cancel-connect" type="button" onClick=${onCancel}>Cancel</button>`}
    </div>`}
  </form>`;
}

export function SignedInView({ form, batch, onAddAnother, onLogOut }) {
  const server = form.loginData?.credentials?.server ?? "";
  return html`<div class="signed-in">
    <div class="signed-in-badge"><${Icon} name="check" size=${28} /></div>
    <h3>Connection Established!</h3>
    <div class="muted">Logged in as</div>
    <div class="signed-in-address">${form.email}</div>
    <div class="tiles">
      <div class="tile"><span class="tile-label">Server</span><span class="tile-value">${server}</span></div>
      <div class="tile"><span class="tile-label">Security</span>
        <span class="tile-value">${form.imapSsl ? "SSL/TLS Secured" : "Insecure Port"}</span></div>
    </div>
    <div class="signed-in-actions">
      ${batch && html`<button class="button primary" onClick=${onAddAnother}>
        <${Icon} name="plus" /> Add Another Account</button>`}
      <button class="button secondary" onClick=${onLogOut}><${Icon} name="logout" /> Log Out</button>
    </div>
  </div>`;
}
