// The About entry at the foot of the sidebar, its star button, and the
// About dialog: version, what the program is, who makes it, what it rests on
// and its licence.
import { useEffect, useState } from 'preact/hooks';
import { useTranslation } from '../../shared/i18n.js';
import { createLogger } from '../../shared/logger.js';
import { openUrl } from '../../shared/opener.js';
import { Icon, Logo } from './icons.jsx';
import { updater as defaultUpdater } from './updater.js';
import './update-dialog.css';

export const PRODUCT_SITE_URL = 'https://tiloma.example';
const ACKNOWLEDGED = 'ggml · ONNX Runtime · SQLite · zstd · liblzma · bzip2 · miniz · Preact';

const logger = createLogger('About');

function openSite() {
  openUrl(PRODUCT_SITE_URL).catch((error) => logger.error(`Failed to open the web site: ${String(error)}`));
}

function AboutDialog({ onClose, updater }) {
  const { t } = useTranslation();
  const [version, setVersion] = useState('');
  useEffect(() => {
    let wanted = true;
    updater.getCurrentVersion().then((text) => wanted && setVersion(text));
    const onKey = (event) => {
      if (event.key === 'Escape') onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => {
      wanted = false;
      window.removeEventListener('keydown', onKey);
    };
  }, []);
  return (
    <div class="tm-modal-backdrop" onClick={(event) => event.target === event.currentTarget && onClose()}>
      <div class="tm-modal tm-about-dialog" role="dialog" aria-modal="true" data-dialog="about">
        <Logo size={48} />
        <h2 class="tm-modal-title">{t('about.title')}</h2>
        <p class="tm-about-version">{version ? `v${version}` : ''}</p>
        <p class="tm-about-description">{t('about.description')}</p>
        <div class="tm-about-section">
          <h3>{t('about.project')}</h3>
          <p>{t('about.author')}</p>
          <p>{t('about.email')}</p>
          <p>{t('about.github')}</p>
        </div>
        <div class="tm-about-section">
          <h3>{t('about.acknowledgments')}</h3>
          <p>{ACKNOWLEDGED}</p>
        </div>
        <div class="tm-about-section">
          <h3>{t('about.licenseLabel')}</h3>
          <p>{t('about.license')}</p>
        </div>
        <div class="tm-modal-buttons">
          <button type="button" class="tm-button" data-action="open-site" onClick={openSite}>
            {PRODUCT_SITE_URL.replace(/^https:\/\//, '')}
          </button>
          <button type="button" class="tm-button tm-button-primary" data-action="close" onClick={onClose}>
            {t('common.ok')}
          </button>
        </div>
      </div>
    </div>
  );
}

export function AboutEntry({ updater = defaultUpdater }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  return (
    <div class="tm-sidebar-about">
      <button type="button" class="tm-nav-item" data-nav="about" onClick={() => setOpen(true)}>
        <Icon name="info" />
        <span class="tm-nav-label">{t('about.title')}</span>
      </button>
      <button type="button" class="tm-star-button" data-action="star" title="在 GitHub 上给项目点个 Star ⭐" onClick={openSite}>
        <Icon name="star" size={15} />
      </button>
      {open ? <AboutDialog updater={updater} onClose={() => setOpen(false)} /> : null}
    </div>
  );
}
