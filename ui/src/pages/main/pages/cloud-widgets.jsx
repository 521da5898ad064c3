// The switch and the setting row of the cloud settings and account pages.

// on: bool; onChange(next); a click hands over the inverted value.
export function ToggleSwitch({ on, onChange, disabled = false, label }) {
  return (
    <button
      type="button"
      role="switch"
      class={`tm-toggle${on ? ' tm-toggle-on' : ''}`}
      aria-checked={on ? 'true' : 'false'}
      aria-label={label}
      disabled={disabled}
      onClick={() => onChange(!on)}
    >
      <span class="tm-toggle-knob" />
    </button>
  );
}

export function SettingRow({ title, description, active = false, name, children }) {
  return (
    <div class={`tm-setting-row${active ? ' tm-setting-row-active' : ''}`} data-setting={name}>
      <div class="tm-setting-text">
        <div class="tm-setting-title">{title}</div>
        {description ? <div class="tm-setting-desc">{description}</div> : null}
      </div>
      <div class="tm-setting-control">{children}</div>
    </div>
  );
}
