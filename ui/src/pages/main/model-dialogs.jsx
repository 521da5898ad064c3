// The two model dialogs of the main window: a download failed, and the
// global speech model is not downloaded.
import { useTranslation } from '../../shared/i18n.js';

function DialogFrame({ name, children }) {
  return (
    <div class="model-dialog-backdrop">
      <div class="model-dialog" role="dialog" aria-modal="true" data-dialog={name}>
        <div class="model-dialog-sign" aria-hidden="true">
          !
        </div>
        {children}
      </div>
    </div>
  );
}

// failed: {modelId, modelName, error}. Only Retry closes it.
export function DownloadFailedDialog({ failed, onRetry }) {
  const { t } = useTranslation();
  if (!failed) return null;
  return (
    <DialogFrame name="download-failed">
      <h2 class="model-dialog-title">{t('download.errorTitle')}</h2>
      <p class="model-dialog-text">{t('download.errorDesc', { name: failed.modelName })}</p>
      <div class="model-dialog-buttons">
        <button type="button" class="model-dialog-primary" onClick={onRetry}>
          {t('download.retry')}
        </button>
      </div>
    </DialogFrame>
  );
}

export function ModelNotDownloadedDialog({ open, name, onCancel, onDownload }) {
  const { t } = useTranslation();
  if (!open) return null;
  return (
    <DialogFrame name="model-not-downloaded">
      <h2 class="model-dialog-title">{t('dialog.modelNotDownloaded')}</h2>
      <p class="model-dialog-text">{t('dialog.modelNotDownloadedDesc', { name })}</p>
      <div class="model-dialog-buttons">
        <button type="button" class="model-dialog-secondary" onClick={onCancel}>
          {t('dialog.cancel')}
        </button>
        <button type="button" class="model-dialog-primary" onClick={onDownload}>
          {t('dialog.goToDownload')}
        </button>
      </div>
    </DialogFrame>
  );
}
