// The view of a page that a later version fills in; each page's own file
// renders it until then.
import { useTranslation } from '../../../shared/i18n.js';

export function PageLater({ page, titleKey }) {
  const { t } = useTranslation();
  return (
    <section class="tm-page-later" data-view={page}>
      <h1 class="page-title">{t(titleKey)}</h1>
      <p class="page-subtitle">{t('mainShell.pageLater')}</p>
    </section>
  );
}
