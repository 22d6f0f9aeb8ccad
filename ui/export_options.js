// The options panel of the backup screen ("Advanced Filter Settings"): optimisation boxes, the date
// range, naming, search fields, and the output path or destination of the tab.
import { html, useRef } from "/lib.js";
import { Icon } from "/icons.js";
import * as rules from "/export_rules.js";
import { typeDateText, leaveDateText, textFromIso } from "/preview_rules.js";

function Check({ name, label, options, update, disabled }) {
  return html`<label class="check export-check">
    <input type="checkbox" name=${name} checked=${options[name]} disabled=${disabled}
      onChange=${(e) => update({ [name]: e.currentTarget.checked })} />
    <span>${label}</span>
  </label>`;
}

// A date typed as MM/DD/YYYY or picked from the calendar.
function DateField({ label, name, options, update, disabled }) {
  const picker = useRef(null);
  const textKey = `${name}Text`;
  // The typing and completing rules are the preview filter's date fields'.
  const type = (e) => {
    const { shown, date } = typeDateText(e.currentTarget.value);
    e.currentTarget.value = shown;
    update({ [textKey]: shown, [name]: date });
  };
  const leave = (e) => {
    const done = leaveDateText(e.currentTarget.value);
    if (done) update({ [textKey]: done.shown, [name]: done.date });
  };
  const pick = (e) => {
    const iso = e.currentTarget.value;
    if (iso) update({ [textKey]: textFromIso(iso), [name]: iso });
  };
  const openPicker = () => {
    try {
      picker.current?.showPicker();
    } catch (err) {
      console.error("date picker", err);
    }
  };
  return html`<label class="field date-field">
    <span class="field-label">${label}</span>
    <span class="date-input">
      <input class="input" name=${textKey} value=${options[textKey]} placeholder="MM/DD/YYYY"
        inputmode="numeric" autocomplete="off" disabled=${disabled} onInput=${type} onBlur=${leave} />
      <button type="button" class="icon-button date-button" title="Pick a date" aria-label="Pick a date"
        disabled=${disabled} onClick=${openPicker}><${Icon} name="calendar" size=${15} /></button>
      <input ref=${picker} class="date-picker" type="date" name=${`${name}Picker`} tabindex="-1" aria-hidden="true"
        value=${options[name] ?? ""} disabled=${disabled} onChange=${pick} />
    </span>
  </label>`;
}

function TextField({ label, name, placeholder, value, onInput, disabled }) {
  return html`<label class="field">
    <span class="field-label">${label}</span>
    <input class="input" name=${name} value=${value} placeholder=${placeholder} autocomplete="off"
      spellcheck="false" disabled=${disabled} onInput=${(e) => onInput(e.currentTarget.value)} />
  </label>`;
}

export function OptionsPanel({ tab, format, options, update, outputPath, setOutputPath, onBrowse,
  destination, setDestination, disabled }) {
  const props = { options, update, disabled };
  const dateOff = disabled || !options.isDateFilterEnabled;
  return html`<div class="card options-card">
    <div class="options-title"><${Icon} name="sliders" size=${16} />Advanced Filter Settings</div>

    <div class="options-section">
      <div class="group-label">Optimization</div>
      <div class="check-grid">
        <${Check} name="removeDuplicates" label="Remove Duplicates" ...${props} />
        <${Check} name="excludeAttachments" label="Exclude Attachments" ...${props} />
        <${Check} name="excludeEmptyFolders" label="Exclude Empty Folders" ...${props} />
        <${Check} name="deltaMigration" label="Delta Migration" ...${props} />
        ${rules.showsSingleFile(tab, format) &&
        html`<${Check} name="combineIntoSingleFile" label="Save in Single File" ...${props} />`}
        ${rules.showsSplit(tab, format) &&
        html`<${Check} name="splitPstMbox" label="Split PST/MBOX Size" ...${props} />`}
        ${tab === "migration" && html`<${Check} name="maintainFolderTree" label="Maintain Folder Tree" ...${props} />`}
      </div>
      ${rules.showsSplit(tab, format) && options.splitPstMbox &&
      html`<div class="split-row">
        <input class="input split-size" type="number" name="splitSize" min="0" step="any" value=${options.splitSize}
          aria-label="Split size" disabled=${disabled} onInput=${(e) => update({ splitSize: e.currentTarget.value })} />
        <select class="input split-unit" name="splitUnit" value=${options.splitUnit} aria-label="Split unit"
          disabled=${disabled} onChange=${(e) => update({ splitUnit: e.currentTarget.value })}>
          <option value="MB">MB</option><option value="GB">GB</option>
        </select>
      </div>`}
    </div>

    <div class="options-grid">
      <div class="options-section">
        <${Check} name="isDateFilterEnabled" label="Date Selection" ...${props} />
        <div class="date-row">
          <${DateField} label="FROM" name="dateFrom" options=${options} update=${update} disabled=${dateOff} />
          <${DateField} label="TO" name="dateTo" options=${options} update=${update} disabled=${dateOff} />
        </div>
      </div>
      <div class="options-section">
        <label class="field">
          <span class="group-label">Naming Convention</span>
          <select class="input" name="namingConvention" value=${options.namingConvention} disabled=${disabled}
            onChange=${(e) => update({ namingConvention: e.currentTarget.value })}>
            ${rules.NAMING_CONVENTIONS.map((n) => html`<option value=${n.value}>${n.label}</option>`)}
          </select>
        </label>
        ${tab === "export"
          ? html`<label class="field">
              <span class="group-label">Output Path</span>
              <span class="input-with-button">
                <input class="input" name="outputPath" value=${outputPath} autocomplete="off" spellcheck="false"
                  disabled=${disabled} onInput=${(e) => setOutputPath(e.currentTarget.value)} />
                <button type="button" class="button secondary" disabled=${disabled} onClick=${onBrowse}>
                  <${Icon} name="folder" size=${15} />Browse</button>
              </span>
            </label>`
          : html`<label class="field">
              <span class="group-label">Destination</span>
              <span class="input-with-button">
                <input class="input" name="destination" value=${destination} placeholder="e.g. Quorvane_Migration"
                  autocomplete="off" spellcheck="false" disabled=${disabled}
                  onInput=${(e) => setDestination(e.currentTarget.value)} />
                <select class="input presets" name="presets" value="" aria-label="Presets" disabled=${disabled}
                  onChange=${(e) => {
                    if (e.currentTarget.value) setDestination(e.currentTarget.value);
                    e.currentTarget.value = "";
                  }}>
                  <option value="" disabled>Presets</option>
                  ${rules.DESTINATION_PRESETS.map((p) => html`<option value=${p}>${p}</option>`)}
                </select>
              </span>
            </label>`}
      </div>
    </div>

    <div class="options-section">
      <div class="group-label">Search Filter (Optional)</div>
      <div class="search-row">
        <${TextField} label="Sender" name="searchFrom" placeholder="from..." value=${options.searchFrom}
          disabled=${disabled} onInput=${(v) => update({ searchFrom: v })} />
        <${TextField} label="Receiver" name="searchTo" placeholder="to..." value=${options.searchTo}
          disabled=${disabled} onInput=${(v) => update({ searchTo: v })} />
        <${TextField} label="Keywords" name="searchSubject" placeholder="subject..." value=${options.searchSubject}
          disabled=${disabled} onInput=${(v) => update({ searchSubject: v })} />
      </div>
    </div>
  </div>`;
}
