// A select control: a button and a list box, driven by the keyboard as well
// as the pointer. options: [{id, name}]; size "default" or "small".
import { useEffect, useRef, useState } from 'preact/hooks';

export function DropdownSelect({ value, options = [], disabled = false, placeholder, size = 'default', onChange }) {
  const [open, setOpen] = useState(false);
  const root = useRef(null);
  const button = useRef(null);
  const items = useRef([]);
  const selected = options.find((option) => option.id === value);
  items.current.length = options.length;

  const close = (refocus) => {
    setOpen(false);
    if (refocus) button.current?.focus();
  };

  useEffect(() => {
    if (!open) return undefined;
    const index = Math.max(
      0,
      options.findIndex((option) => option.id === value),
    );
    items.current[index]?.focus();
    const onPointer = (event) => {
      if (!root.current?.contains(event.target)) setOpen(false);
    };
    document.addEventListener('pointerdown', onPointer, true);
    return () => document.removeEventListener('pointerdown', onPointer, true);
  }, [open]);

  const onButtonKey = (event) => {
    if (disabled) return;
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      event.preventDefault();
      setOpen(true);
    }
  };

  const onListKey = (event) => {
    const count = options.length;
    if (count === 0) return;
    const at = items.current.indexOf(document.activeElement);
    const moves = {
      ArrowDown: (at + 1) % count,
      ArrowUp: (at - 1 + count) % count,
      Home: 0,
      End: count - 1,
    };
    if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      close(true);
    } else if (Object.hasOwn(moves, event.key)) {
      event.preventDefault();
      items.current[moves[event.key]]?.focus();
    }
  };

  const onFocusOut = (event) => {
    if (event.relatedTarget && !root.current?.contains(event.relatedTarget)) setOpen(false);
  };

  return (
    <div class={`tm-select tm-select-${size === 'small' ? 'small' : 'default'}`} ref={root} onFocusOut={onFocusOut}>
      <button
        type="button"
        ref={button}
        class="tm-select-button"
        disabled={disabled}
        aria-haspopup="listbox"
        aria-expanded={open}
        onClick={() => !disabled && setOpen(!open)}
        onKeyDown={onButtonKey}
      >
        <span class="tm-select-value">{selected?.name ?? placeholder ?? '请选择'}</span>
        <span class="tm-select-mark" aria-hidden="true">
          {open ? '▲' : '▼'}
        </span>
      </button>
      {open ? (
        <ul class="tm-select-list" role="listbox" onKeyDown={onListKey}>
          {options.map((option, index) => (
            <li
              key={option.id}
              role="option"
              tabIndex={-1}
              aria-selected={option.id === value}
              ref={(element) => {
                items.current[index] = element;
              }}
              class="tm-select-option"
              onClick={() => {
                onChange?.(option.id);
                close(true);
              }}
              onKeyDown={(event) => {
                if (event.key === 'Enter' || event.key === ' ') {
                  event.preventDefault();
                  onChange?.(option.id);
                  close(true);
                }
              }}
            >
              <span>{option.name}</span>
              {size !== 'small' && option.id === value ? (
                <span class="tm-select-check" aria-hidden="true">
                  ✓
                </span>
              ) : null}
            </li>
          ))}
        </ul>
      ) : null}
    </div>
  );
}
