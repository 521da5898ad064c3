// About tab of the settings page: the product, the running version and the
// update check, which opens the tab's own update dialog when it finds one.
import { useEffect, useState } from 'preact/hooks';
import { useTranslation } from '../../../shared/i18n.js';
import { Logo } from '../icons.jsx';
import { UpdateDialog } from '../update-dialog.jsx';
import { updater as defaultUpdater } from '../updater.js';
import './cloud-pages.css';

// onUpdateAvailable(versionInfo): the shell keeps it and shows the badge.
export function AboutTab({ onUpdateAvailable, updater = defaultUpdater }) {
  const { t, i18n } = useTranslation();
  const [version, setVersion] = useState('');
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState('');
  const [found, setFound] = useState(null);

  useEffect(() => {
    let wanted = true;
    updater.getCurrentVersion().then((text) => wanted && setVersion(text));
    return () => {
      wanted = false;
    };
  }, []);

  const check = async () => {
    setBusy(true);
    setMessage('');
    setVersion(await updater.getCurrentVersion());
    try {
      const result = await updater.checkForUpdates(i18n.language);
      if (result.hasUpdate && result.versionInfo) {
        setFound(result.versionInfo);
        onUpdateAvailable?.(result.versionInfo);
      } else {
        setMessage(t('settings.about.latestVersion'));
      }
    } catch (error) {
      console.error('Check update failed:', error);
      setMessage(t('settings.about.checkFailed'));
    }
    setBusy(false);
  };

  return (
    <section class="tm-settings-tab" data-view="settings-about">
      <p class="page-subtitle tm-tab-subtitle">{t('settings.about.subtitle')}</p>
      <div class="tm-about-product">
        <Logo size={40} />
        <div>
          <div class="tm-about-name">Tiloma</div>
          <div class="tm-about-tagline">{t('app.tagline')}</div>
        </div>
      </div>
      <h2 class="tm-section-title">{t('settings.about.update')}</h2>
      <div class="tm-setting-row">
        <div class="tm-setting-text">
          <div class="tm-setting-title">{t('settings.about.currentVersion')}</div>
          <div class="tm-setting-desc tm-mono" data-field="version">
            {version}
          </div>
        </div>
        <button type="button" class="tm-button tm-check-update" data-action="check-update" disabled={busy} onClick={check}>
          {busy ? <span class="tm-spinner tm-spinner-small" aria-hidden="true" /> : null}
          {busy ? t('settings.about.checking') : t('settings.about.checkUpdate')}
        </button>
      </div>
      {message ? (
        <p class="tm-about-message" role="status">
          {message}
        </p>
      ) : null}
      <UpdateDialog isOpen={found !== null} versionInfo={found} updater={updater} onClose={() => setFound(null)} />
    </section>
  );
}
