// The modal dialogs of the scene views: the refused-shortcut notice and the
// confirmation. Escape and a click on the backdrop close either; clicks in
// the panel do not.
import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import { useTranslation } from '../../shared/i18n.js';
import { formatShortcut } from '../../shared/keys.js';

function useEscape(open, onEscape) {
  const latest = useRef(onEscape);
  latest.current = onEscape;
  // Before paint: an Escape pressed as soon as the dialog shows is not lost.
  useLayoutEffect(() => {
    if (!open) return undefined;
    const onKey = (event) => {
      if (event.key === 'Escape') latest.current?.();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [open]);
}

function Modal({ name, onBackdrop, children }) {
  return (
    <div class="tm-modal-backdrop" onClick={(event) => event.target === event.currentTarget && onBackdrop?.()}>
      <div class="tm-modal" role="dialog" aria-modal="true" data-dialog={name}>
        <div class="tm-modal-sign" aria-hidden="true">
          !
        </div>
        {children}
      </div>
    </div>
  );
}

function FocusedButton({ onClick, children }) {
  const button = useRef(null);
  useEffect(() => button.current?.focus(), []);
  return (
    <button type="button" ref={button} class="tm-button tm-button-primary" onClick={onClick}>
      {children}
    </button>
  );
}

export function ShortcutErrorDialog({ isOpen, shortcut, errorType, errorMessage, onClose }) {
  const { t } = useTranslation();
  useEscape(isOpen, onClose);
  if (!isOpen) return null;
  const shown = formatShortcut(shortcut ?? '');
  const text =
    errorType === 'occupied'
      ? t('sceneForm.shortcutErrorOccupied', { shortcut: shown })
      : t('sceneForm.shortcutErrorUnknown', { shortcut: shown, error: errorMessage ?? '' });
  return (
    <Modal name="shortcut-error" onBackdrop={onClose}>
      <h2 class="tm-modal-title">{t('sceneForm.shortcutErrorTitle')}</h2>
      <p class="tm-modal-text">{text}</p>
      <p class="tm-modal-note">{t('sceneForm.shortcutErrorReverted')}</p>
      <div class="tm-modal-buttons">
        <FocusedButton onClick={onClose}>{t('common.confirm')}</FocusedButton>
      </div>
    </Modal>
  );
}

export function ConfirmDialog({ isOpen, title, message, confirmText = '确认', cancelText = '取消', onConfirm, onCancel }) {
  useEscape(isOpen, onCancel);
  if (!isOpen) return null;
  return (
    <Modal name="confirm" onBackdrop={onCancel}>
      <h2 class="tm-modal-title">{title}</h2>
      <p class="tm-modal-text">{message}</p>
      <div class="tm-modal-buttons">
        <button type="button" class="tm-button" onClick={onCancel}>
          {cancelText}
        </button>
        <FocusedButton onClick={onConfirm}>{confirmText}</FocusedButton>
      </div>
    </Modal>
  );
}
