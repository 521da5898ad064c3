// The microphone dialog, the accessibility and key-hook banners and the
// restart dialog that the root view shows above the pages.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { useTranslation } from '../../shared/i18n.js';
import { createLogger } from '../../shared/logger.js';
import { restartApp as restartThroughShell } from './permissions.js';
import './permissions.css';

function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}

function MicrophoneIcon() {
  return (
    <svg viewBox="0 0 24 24" width="26" height="26" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
      <rect x="9" y="3" width="6" height="11" rx="3" />
      <path d="M5 11a7 7 0 0014 0M12 18v3" />
    </svg>
  );
}

// The hint for a failure: the cause the web view gave, not a guess.
function failureHint(failure, t) {
  switch (failure.cause) {
    case 'denied':
      return t('permission.deniedHint');
    case 'not-found':
      return t('permission.notFound');
    case 'not-readable':
      return t('permission.notReadable');
    default:
      return t('permission.failed', { error: failure.error ?? '' });
  }
}

// audio: checkMicrophonePermission and requestMicrophoneAccess. A failure
// ({cause, error}) shows its cause; a refusal shows how to allow access in
// place of a button that opens the system's privacy settings (their address
// opens on macOS only), any other failure offers to try again.
export function PermissionModal({ isOpen, onClose, onGranted, initialDenied, initialFailure, audio }) {
  const { t } = useTranslation();
  const logger = useMemo(() => createLogger('PermissionModal'), []);
  const [requesting, setRequesting] = useState(false);
  const [error, setError] = useState(null);
  const [failure, setFailure] = useState(null);
  const openedAt = useRef(0);

  useEffect(() => {
    if (!isOpen) return;
    const opening = ++openedAt.current;
    setError(null);
    if (initialDenied) {
      setFailure(initialFailure ?? { cause: 'denied', error: '' });
      return;
    }
    setFailure(null);
    audio.checkMicrophonePermission().then((state) => {
      logger.info(`Permission state: ${state}`);
      if (opening === openedAt.current) setFailure(state === 'denied' ? { cause: 'denied', error: '' } : null);
    });
  }, [isOpen]);

  if (!isOpen) return null;

  const grant = async () => {
    setRequesting(true);
    setError(null);
    try {
      const access = await audio.requestMicrophoneAccess();
      if (access.granted) {
        logger.info('Microphone permission granted');
        onGranted?.();
        onClose?.();
      } else {
        setFailure({ cause: access.cause, error: access.error });
      }
    } catch (caught) {
      logger.error(`Permission request failed: ${errorText(caught)}`);
      setError(t('permission.error'));
    } finally {
      setRequesting(false);
    }
  };

  const canRequest = failure === null || failure.cause !== 'denied';
  return (
    <div class="tm-permission-backdrop">
      <div class="tm-permission-card" role="dialog" aria-modal="true" data-dialog="microphone-permission" data-variant={failure ? failure.cause : 'normal'}>
        <div class="tm-permission-icon">
          <MicrophoneIcon />
        </div>
        <h2 class="tm-modal-title">{t('permission.title')}</h2>
        <p class="tm-modal-text">{t('permission.description')}</p>
        {failure ? <p class="tm-permission-hint">{failureHint(failure, t)}</p> : null}
        {error ? <p class="tm-permission-error">{error}</p> : null}
        <div class="tm-permission-buttons">
          <button type="button" class="tm-button" data-action="skip" onClick={onClose}>
            {t('permission.skip')}
          </button>
          {canRequest ? (
            <button type="button" class="tm-button tm-button-primary" data-action="grant" disabled={requesting} onClick={grant}>
              {requesting ? (
                <>
                  <span class="tm-spinner tm-spinner-small" aria-hidden="true" />
                  {t('permission.requesting')}
                </>
              ) : failure ? (
                t('permission.retry')
              ) : (
                t('permission.grant')
              )}
            </button>
          ) : null}
        </div>
      </div>
    </div>
  );
}

// mode: "accessibility" or "keyhook".
export function PermissionBanner({ mode, onAuthorize, onDismiss }) {
  const { t } = useTranslation();
  return (
    <div class={`tm-permission-banner tm-permission-banner-${mode}`} role="alert" data-banner={mode}>
      <span class="tm-permission-banner-text">{t(mode === 'keyhook' ? 'accessibility.keyhookBannerText' : 'accessibility.bannerText')}</span>
      <span class="tm-permission-banner-buttons">
        <button type="button" class="tm-permission-authorize" data-action="authorize" onClick={onAuthorize}>
          {t('accessibility.authorize')}
        </button>
        <button type="button" class="tm-permission-dismiss" data-action="dismiss" onClick={onDismiss}>
          {t('accessibility.dismiss')}
        </button>
      </span>
    </div>
  );
}

export function PermissionRestartDialog({ visible, onClose, restartApp = restartThroughShell, alert = (text) => globalThis.alert(text) }) {
  const { t } = useTranslation();
  const logger = useMemo(() => createLogger('PermissionRestartDialog'), []);
  if (!visible) return null;

  const restart = async () => {
    logger.info('User clicked restart button, calling restartApp()');
    try {
      await restartApp();
      logger.info('restartApp() completed successfully');
    } catch (error) {
      logger.error(`restartApp() failed: ${errorText(error)}`);
      alert(`重启失败: ${errorText(error)}`);
    }
  };

  return (
    <div class="tm-permission-backdrop tm-permission-backdrop-light">
      <div class="tm-permission-card tm-restart-card" role="dialog" aria-modal="true" data-dialog="permission-restart">
        <div class="tm-permission-icon tm-permission-icon-granted" aria-hidden="true">
          ✓
        </div>
        <h2 class="tm-modal-title">{t('accessibility.permissionGranted')}</h2>
        <p class="tm-modal-text">{t('accessibility.restartRequired')}</p>
        <div class="tm-permission-buttons">
          <button type="button" class="tm-button tm-button-grey" data-action="later" onClick={onClose}>
            {t('common.later', '稍后重启')}
          </button>
          <button type="button" class="tm-button tm-button-primary" data-action="restart-now" onClick={restart}>
            {t('common.restartNow', '立即重启')}
          </button>
        </div>
      </div>
    </div>
  );
}
