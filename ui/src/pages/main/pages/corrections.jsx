// Corrections page: how corrections went over the last 7 or 30 days or all
// time, from the correction-event log on this computer.
import { useEffect, useState } from 'preact/hooks';
import { getMetrics } from '../../../shared/cloud.js';
import { useTranslation } from '../../../shared/i18n.js';
import { metricCards } from '../cloud-figures.js';
import { Icon } from '../icons.jsx';
import './cloud-pages.css';

const RANGES = ['last7', 'last30', 'all'];
const ARROWS = { up: '↑', down: '↓' };

function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}

export function CorrectionsPage() {
  const { t } = useTranslation();
  const [report, setReport] = useState(null);
  const [error, setError] = useState('');
  const [range, setRange] = useState('last7');

  const load = () =>
    getMetrics()
      .then((answer) => {
        setReport(answer ?? null);
        setError('');
      })
      .catch((failure) => setError(errorText(failure)));

  useEffect(() => {
    load();
  }, []);

  const metrics = report?.[range] ?? null;
  return (
    <section class="tm-cloud-page" data-view="corrections">
      <header class="tm-cloud-header">
        <div>
          <h1 class="page-title">{t('tiloma.stats.title')}</h1>
          <p class="page-subtitle">{t('tiloma.stats.subtitle')}</p>
        </div>
        <button type="button" class="tm-button tm-button-small" data-action="refresh" onClick={load}>
          <Icon name="refresh" size={14} />
          {t('tiloma.common.refresh')}
        </button>
      </header>
      <div class="tm-segment" role="tablist">
        {RANGES.map((id) => (
          <button type="button" role="tab" key={id} data-range={id} aria-pressed={range === id} aria-selected={range === id} onClick={() => setRange(id)}>
            {t(`tiloma.stats.range.${id}`)}
          </button>
        ))}
      </div>
      {error ? (
        <p class="tm-error-text" role="alert">
          {error}
        </p>
      ) : null}
      <div class="tm-metric-grid">
        {metricCards(metrics, t).map((card) => (
          <div class="tm-metric-card" key={card.id} data-metric={card.id}>
            <div class="tm-metric-label">
              {card.label}
              {card.better ? <span class="tm-metric-arrow">{ARROWS[card.better]}</span> : null}
            </div>
            <div class="tm-metric-value">{card.value}</div>
            <div class="tm-metric-hint">{card.hint}</div>
          </div>
        ))}
      </div>
      {metrics?.dictations === 0 ? <p class="tm-metric-empty">{t('tiloma.stats.empty')}</p> : null}
      <p class="tm-metric-footnote">{t('tiloma.stats.footnote')}</p>
    </section>
  );
}
