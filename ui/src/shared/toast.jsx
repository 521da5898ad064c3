// The main window's toasts: short outcomes shown in the lower right corner,
// each removed 3000 ms after it was shown, newest last.
import { createContext } from 'preact';
import { useCallback, useContext, useMemo, useRef, useState } from 'preact/hooks';
import './toast.css';

export const TOAST_DURATION_MS = 3000;

const ToastContext = createContext(null);

// The current time in milliseconds, a hyphen and up to nine base-36 characters.
export function makeToastId(now = Date.now(), random = Math.random) {
  return `${now}-${random().toString(36).slice(2, 11)}`;
}

const ICON_PATHS = {
  success: 'M5 12.5l4.5 4.5L19 7.5',
  info: 'M12 11v6M12 7.5v.5M21 12a9 9 0 11-18 0 9 9 0 0118 0z',
  warning: 'M12 9v4M12 16.5v.5M10.3 3.9L2.4 18a2 2 0 001.7 3h15.8a2 2 0 001.7-3L13.7 3.9a2 2 0 00-3.4 0z',
  error: 'M6 6l12 12M18 6L6 18',
};

function ToastIcon({ type }) {
  return (
    <svg class="toast-icon" viewBox="0 0 24 24" width="20" height="20" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
      <path d={ICON_PATHS[type] ?? ICON_PATHS.info} />
    </svg>
  );
}

function ToastItem({ toast, onAction, onDismiss }) {
  const type = ICON_PATHS[toast.type] ? toast.type : 'info';
  return (
    <div class={`toast toast-${type}`} role={type === 'error' ? 'alert' : 'status'} data-toast-id={toast.id}>
      <ToastIcon type={type} />
      <div class="toast-body">
        <div class="toast-title">{toast.title}</div>
        {toast.description ? <div class="toast-description">{toast.description}</div> : null}
        {toast.action ? (
          <button type="button" class="toast-action" onClick={() => onAction(toast)}>
            {toast.action.label}
          </button>
        ) : null}
      </div>
      <button type="button" class="toast-close" onClick={() => onDismiss(toast.id)}>
        ×
      </button>
    </div>
  );
}

export function ToastList({ toasts, onAction, onDismiss }) {
  if (toasts.length === 0) return null;
  return (
    <div class="toast-list">
      {toasts.map((toast) => (
        <ToastItem key={toast.id} toast={toast} onAction={onAction} onDismiss={onDismiss} />
      ))}
    </div>
  );
}

// Wraps the root view; every view inside reaches the service with useToast().
export function ToastProvider({ children }) {
  const [toasts, setToasts] = useState([]);
  // Ids whose action already ran: a second click before the re-render does nothing.
  const acted = useRef(new Set());

  const dismiss = useCallback((id) => {
    setToasts((list) => (list.some((toast) => toast.id === id) ? list.filter((toast) => toast.id !== id) : list));
  }, []);

  // toast: {type: "success" | "info" | "warning" | "error", title, description?, action?: {label, onClick}}.
  // Returns the id. The timer is not cancelled by an early dismiss; it then finds nothing.
  const show = useCallback(
    (toast) => {
      const id = makeToastId();
      setToasts((list) => [...list, { ...toast, id }]);
      setTimeout(() => dismiss(id), TOAST_DURATION_MS);
      return id;
    },
    [dismiss],
  );

  const runAction = useCallback(
    (toast) => {
      if (acted.current.has(toast.id)) return;
      acted.current.add(toast.id);
      try {
        toast.action.onClick?.();
      } finally {
        dismiss(toast.id);
      }
    },
    [dismiss],
  );

  const service = useMemo(() => ({ toasts, show, dismiss }), [toasts, show, dismiss]);
  return (
    <ToastContext.Provider value={service}>
      {children}
      <ToastList toasts={toasts} onAction={runAction} onDismiss={dismiss} />
    </ToastContext.Provider>
  );
}

export function useToast() {
  const service = useContext(ToastContext);
  if (!service) throw new Error('useToast must be used within a ToastProvider');
  return service;
}
