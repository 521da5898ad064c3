// Dictation history page (page id memory): the main window's list by day,
// ten to a page, with copy, delete, clear-all and the comparison of the
// recognised and the polished text. Every record text is put in as text.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { useTranslation } from '../../../shared/i18n.js';
import { createLogger } from '../../../shared/logger.js';
import { useToast } from '../../../shared/toast.jsx';
import { clampPage, clockText, dayGroups, diffChars, durationText, pageCount, pageRecords } from '../history-view.js';
import { Icon } from '../icons.jsx';
import './history.css';

function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}

// A dialog over the whole window that only its own buttons close.
function HistoryDialog({ name, wide, children }) {
  return (
    <div class="tm-modal-backdrop">
      <div class={`tm-modal${wide ? ' tm-history-compare' : ''}`} role="dialog" aria-modal="true" data-dialog={name}>
        {children}
      </div>
    </div>
  );
}

function ConfirmBox({ name, title, text, confirmText, cancelText, onConfirm, onCancel }) {
  return (
    <HistoryDialog name={name}>
      <div class="tm-history-sign" aria-hidden="true">
        <Icon name="trash" size={20} />
      </div>
      <h2 class="tm-modal-title">{title}</h2>
      <p class="tm-modal-text">{text}</p>
      <div class="tm-modal-buttons">
        <button type="button" class="tm-button" data-action="cancel" onClick={onCancel}>
          {cancelText}
        </button>
        <button type="button" class="tm-button tm-button-danger" data-action="confirm" onClick={onConfirm}>
          {confirmText}
        </button>
      </div>
    </HistoryDialog>
  );
}

function IconButton({ icon, title, action, onClick }) {
  return (
    <button type="button" class="tm-icon-button" title={title} aria-label={title} data-action={action} onClick={onClick}>
      <Icon name={icon} size={15} />
    </button>
  );
}

function CompareDialog({ record, t, onCopy, onClose }) {
  const segments = useMemo(() => diffChars(record.rawContent, record.content), [record]);
  const column = (label, text, which) => (
    <div class="tm-compare-column" data-column={which}>
      <div class="tm-compare-head">
        <span>{label}</span>
        <IconButton icon="copy" title={t('memory.copy')} action={`copy-${which}`} onClick={() => onCopy(text)} />
      </div>
      <div class="tm-compare-text">{text}</div>
    </div>
  );
  return (
    <HistoryDialog name="compare" wide>
      <div class="tm-compare-title">
        <h2 class="tm-modal-title">{t('memory.compareTitle')}</h2>
        <IconButton icon="close" title={t('mainShell.close')} action="close" onClick={onClose} />
      </div>
      <div class="tm-compare-columns">
        {column(t('memory.originalText'), record.rawContent, 'original')}
        {column(t('memory.polishedText'), record.content, 'polished')}
      </div>
      <div class="tm-compare-diff">
        <div class="tm-compare-head">{t('memory.diffHighlight')}</div>
        <p class="tm-diff">
          {segments.map((segment, index) => (
            <span key={index} class={`tm-diff-${segment.type}`}>
              {segment.text}
            </span>
          ))}
        </p>
      </div>
    </HistoryDialog>
  );
}

function RecordCard({ record, t, onCompare, onCopy, onDelete }) {
  return (
    <article class="tm-history-card" data-record-id={record.id}>
      <time class="tm-history-time">{clockText(record.timestamp)}</time>
      <div class="tm-history-main">
        <p class="tm-history-content">{record.content}</p>
        <div class="tm-history-meta">
          <span>
            <Icon name="clock" size={13} />
            {durationText(record.duration)}
          </span>
          <span>
            <Icon name="document" size={13} />
            {t('memory.words', { count: record.wordCount })}
          </span>
        </div>
      </div>
      <div class="tm-history-actions">
        {record.rawContent ? <IconButton icon="compare" title={t('memory.compareOriginal')} action="compare" onClick={onCompare} /> : null}
        <IconButton icon="copy" title={t('memory.copy')} action="copy" onClick={() => onCopy(record.content)} />
        <IconButton icon="trash" title={t('memory.delete')} action="delete" onClick={onDelete} />
      </div>
    </article>
  );
}

function PageBar({ page, pages, total, t, onPage }) {
  const numbers = Array.from({ length: pages }, (_, index) => index + 1);
  return (
    <nav class="tm-history-pages" aria-label={t('memory.totalRecords', { count: total })}>
      <span class="tm-history-total">{t('memory.totalRecords', { count: total })}</span>
      <button type="button" class="tm-page-button" data-page-button="prev" title={t('memory.prevPage')} aria-label={t('memory.prevPage')} disabled={page <= 1} onClick={() => onPage(page - 1)}>
        <Icon name="chevronLeft" size={14} />
      </button>
      {numbers.map((number) => (
        <button type="button" key={number} class="tm-page-button" data-page-button={number} aria-current={number === page ? 'page' : undefined} onClick={() => onPage(number)}>
          {number}
        </button>
      ))}
      <button type="button" class="tm-page-button" data-page-button="next" title={t('memory.nextPage')} aria-label={t('memory.nextPage')} disabled={page >= pages} onClick={() => onPage(page + 1)}>
        <Icon name="chevronRight" size={14} />
      </button>
    </nav>
  );
}

export function HistoryPage({ history = [], onClearHistory, onDeleteHistory }) {
  const { t } = useTranslation();
  const toast = useToast();
  const logger = useMemo(() => createLogger('MemoryPanel'), []);
  const [page, setPage] = useState(1);
  const [deleting, setDeleting] = useState(null);
  const [confirmClear, setConfirmClear] = useState(false);
  const [comparing, setComparing] = useState(null);

  const pages = pageCount(history.length);
  useEffect(() => {
    const clamped = clampPage(page, history.length);
    if (clamped !== page) setPage(clamped);
  }, [history.length, page]);
  const groups = dayGroups(pageRecords(history, clampPage(page, history.length)));

  const copy = async (text) => {
    try {
      await navigator.clipboard.writeText(text);
      toast.show({ type: 'success', title: t('memory.copied') });
    } catch (error) {
      logger.error(`Failed to copy: ${errorText(error)}`);
    }
  };

  const clear = async () => {
    setConfirmClear(false);
    setPage(1);
    try {
      await onClearHistory();
    } catch (error) {
      toast.show({ type: 'error', title: t('common.error'), description: errorText(error) });
    }
  };

  const remove = (id) => {
    setDeleting(null);
    // A refusal keeps the record; the history module has logged it.
    Promise.resolve(onDeleteHistory(id)).catch(() => {});
  };

  return (
    <section class="tm-history" data-view="history">
      <header class="tm-history-header">
        <div class="tm-history-title-row">
          <h1 class="page-title">{t('memory.title')}</h1>
          <button type="button" class="tm-button tm-history-clear" data-action="clear" disabled={history.length === 0} onClick={() => setConfirmClear(true)}>
            <Icon name="trash" size={14} />
            {t('memory.clear')}
          </button>
        </div>
        <p class="page-subtitle">{t('memory.subtitle')}</p>
      </header>
      {history.length === 0 ? (
        <div class="tm-history-empty">
          <Icon name="history" size={28} />
          <p class="tm-history-empty-title">{t('memory.noRecords')}</p>
          <p class="tm-history-empty-hint">{t('memory.noRecordsHint')}</p>
        </div>
      ) : (
        groups.map((group) => (
          <div class="tm-history-group" key={group.id} data-day={group.id}>
            <h2 class="tm-history-day">{group.label.key ? t(group.label.key) : group.label.text}</h2>
            {group.records.map((record) => (
              <RecordCard key={record.id} record={record} t={t} onCompare={() => setComparing(record)} onCopy={copy} onDelete={() => setDeleting(record)} />
            ))}
          </div>
        ))
      )}
      {pages > 1 ? <PageBar page={clampPage(page, history.length)} pages={pages} total={history.length} t={t} onPage={setPage} /> : null}
      {confirmClear ? (
        <ConfirmBox
          name="confirm-clear"
          title={t('memory.confirmClear')}
          text={t('memory.confirmClearDesc')}
          confirmText={t('memory.confirm')}
          cancelText={t('memory.cancel')}
          onConfirm={clear}
          onCancel={() => setConfirmClear(false)}
        />
      ) : null}
      {deleting ? (
        <ConfirmBox
          name="confirm-delete"
          title={t('memory.confirmDelete')}
          text={t('memory.confirmDeleteDesc')}
          confirmText={t('memory.delete')}
          cancelText={t('memory.cancel')}
          onConfirm={() => remove(deleting.id)}
          onCancel={() => setDeleting(null)}
        />
      ) : null}
      {comparing ? <CompareDialog record={comparing} t={t} onCopy={copy} onClose={() => setComparing(null)} /> : null}
    </section>
  );
}
