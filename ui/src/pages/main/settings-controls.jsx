// Controls shared by the settings views.

export function Switch({ checked, disabled = false, onToggle, name }) {
  return (
    <button type="button" class={`tm-switch${checked ? ' tm-switch-checked' : ''}`} role="switch" aria-checked={checked} disabled={disabled} data-switch={name} onClick={onToggle}>
      <span class="tm-switch-knob" aria-hidden="true" />
    </button>
  );
}
