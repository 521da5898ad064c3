// The update dialog: the new version with its release notes, Install with
// download progress and Cancel, and the error state with Try Again. While
// downloading it cannot be closed. Release notes and errors are put in as text.
import { useEffect, useMemo, useRef } from 'preact/hooks';
import { useTranslation } from '../../shared/i18n.js';
import { createLogger } from '../../shared/logger.js';
import { useViewState } from '../../shared/view-store.js';
import { Icon } from './icons.jsx';
import { createUpdateDialogModel } from './update-dialog-model.js';
import { barWidth, releaseNotesFor, sizeText, updater as defaultUpdater } from './updater.js';
import './update-dialog.css';

function Progress({ progress, t }) {
  const { downloaded, totalSize } = progress;
  const figure = totalSize > 0 ? `${progress.progress}%` : sizeText(downloaded);
  let under = '';
  if (totalSize > 0) under = `${sizeText(downloaded)} / ${sizeText(totalSize)}`;
  else if (downloaded > 0) under = `${t('update.downloaded')} ${sizeText(downloaded)}`;
  return (
    <div class="tm-update-progress">
      <div class="tm-update-progress-line">
        <span>{t('update.downloading')}</span>
        <span class="tm-update-figure">{figure}</span>
      </div>
      <div class="tm-update-bar">
        <div class="tm-update-bar-fill" style={{ width: `${barWidth(progress)}%` }} />
      </div>
      {under ? <div class="tm-update-sizes">{under}</div> : null}
    </div>
  );
}

// isOpen, onClose(), versionInfo (or none: the dialog checks first).
export function UpdateDialog({ isOpen, onClose, versionInfo, updater = defaultUpdater }) {
  const { t, i18n } = useTranslation();
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;
  const model = useMemo(
    () =>
      createUpdateDialogModel({
        updater,
        language: () => i18n.language,
        onClose: () => onCloseRef.current?.(),
        logger: createLogger('UpdateDialog'),
      }),
    [],
  );
  const state = useViewState(model.store);

  useEffect(() => {
    if (isOpen) model.open(versionInfo);
    else model.close();
  }, [isOpen]);

  const requestClose = () => {
    if (model.canClose()) onCloseRef.current?.();
  };

  useEffect(() => {
    if (!isOpen) return undefined;
    const onKey = (event) => {
      if (event.key === 'Escape') requestClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [isOpen]);

  if (!isOpen || state.status === 'idle') return null;
  const { status, info, progress, error } = state;
  const notes = info?.body ? releaseNotesFor(info.body, i18n.language) : '';

  return (
    <div class="tm-modal-backdrop tm-update-backdrop" onClick={(event) => event.target === event.currentTarget && requestClose()}>
      <div class="tm-modal tm-update-dialog" role="dialog" aria-modal="true" data-dialog="update" data-state={status}>
        {status === 'checking' ? (
          <div class="tm-update-checking">
            <span class="tm-spinner" aria-hidden="true" />
            <span>{t('update.checking')}</span>
          </div>
        ) : (
          <>
            <div class="tm-update-header">
              <span class="tm-update-icon">
                <Icon name="download" size={18} />
              </span>
              <h2 class="tm-modal-title">{t('update.newVersionAvailable')}</h2>
              {status !== 'downloading' ? (
                <button type="button" class="tm-icon-button tm-update-close" data-action="close" aria-label={t('mainShell.close')} onClick={requestClose}>
                  <Icon name="close" size={15} />
                </button>
              ) : null}
            </div>
            {info ? <p class="tm-update-versions">{t('update.versionCompare', { current: info.currentVersion, new: info.version })}</p> : null}
            {notes ? (
              <div class="tm-update-notes-block">
                <div class="tm-update-notes-title">{t('update.changelog')}</div>
                <div class="tm-update-notes">{notes}</div>
              </div>
            ) : null}
            {status === 'downloading' ? <Progress progress={progress} t={t} /> : null}
            {status === 'error' ? (
              <div class="tm-update-error" role="alert">
                {error}
              </div>
            ) : null}
            <div class="tm-modal-buttons">
              {status === 'available' ? (
                <button type="button" class="tm-button tm-button-primary" data-action="install" onClick={() => model.install()}>
                  {t('update.installNow')}
                </button>
              ) : null}
              {status === 'downloading' ? (
                <button type="button" class="tm-button" data-action="cancel" onClick={() => model.cancel()}>
                  {t('update.cancel')}
                </button>
              ) : null}
              {status === 'error' ? (
                <button type="button" class="tm-button tm-button-primary" data-action="try-again" onClick={() => model.tryAgain()}>
                  {t('update.tryAgain')}
                </button>
              ) : null}
            </div>
          </>
        )}
      </div>
    </div>
  );
}
