// Memory library page: the personal memory of terms and notes, with the
// pending items to approve or reject, search, edit, add and delete. Item
// texts come from the memory store and are put in as text.
import { useEffect, useRef, useState } from 'preact/hooks';
import { addMemory, deleteMemory, listMemory, updateMemory } from '../../../shared/cloud.js';
import { useTranslation } from '../../../shared/i18n.js';
import { useToast } from '../../../shared/toast.jsx';
import { MEMORY_EDIT_KINDS, MEMORY_TABS, memoryDateText, memoryTabCounts, visibleMemoryItems } from '../cloud-figures.js';
import { useSubscription } from '../use-subscription.js';
import './cloud-pages.css';

function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}

const tabLabelKey = (tab) => (tab === 'pending' ? 'tiloma.memory.pending' : `tiloma.memory.kind.${tab}`);

function ItemCard({ item, t, run }) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(item.text);
  const [kind, setKind] = useState(item.kind);
  const [showNote, setShowNote] = useState(false);
  const isTerm = item.kind === 'term';
  const aliases = Array.isArray(item.aliases) ? item.aliases : [];

  const save = async () => {
    await run(() => updateMemory(item.id, { text, kind }));
    setEditing(false);
  };

  return (
    <article class={`tm-memory-card${item.status === 'pending' ? ' tm-memory-pending' : ''}`} data-item-id={item.id} data-status={item.status}>
      <span class="tm-memory-badge">{t(`tiloma.memory.kind.${item.kind}`)}</span>
      {editing ? (
        <div class="tm-memory-edit">
          <textarea class="tm-text-field" rows={isTerm ? 1 : 3} value={text} onInput={(event) => setText(event.currentTarget.value)} />
          <div class="tm-memory-edit-row">
            <select class="tm-select" data-field="kind" value={kind} onChange={(event) => setKind(event.currentTarget.value)}>
              {MEMORY_EDIT_KINDS.map((option) => (
                <option key={option} value={option}>
                  {t(`tiloma.memory.kind.${option}`)}
                </option>
              ))}
            </select>
            <button type="button" class="tm-button tm-button-primary tm-button-small" data-action="save" onClick={save}>
              {t('tiloma.common.save')}
            </button>
            <button type="button" class="tm-button tm-button-small" data-action="cancel" onClick={() => setEditing(false)}>
              {t('tiloma.common.cancel')}
            </button>
          </div>
        </div>
      ) : (
        <p class="tm-memory-text">{item.text}</p>
      )}
      <div class="tm-memory-detail">
        <span>{memoryDateText(item.updatedAt)}</span>
        {isTerm && aliases.length > 0 ? <span data-detail="aliases">{t('tiloma.memory.correctedFrom', { list: aliases.join(' / ') })}</span> : null}
        {isTerm && item.hits > 1 ? <span data-detail="hits">{t('tiloma.memory.hits', { n: item.hits })}</span> : null}
        {item.sourceApp ? <span data-detail="source">{item.sourceApp}</span> : null}
        {item.status === 'rejected' ? <span class="tm-memory-rejected">{t('tiloma.memory.status.rejected')}</span> : null}
        {!isTerm && item.note ? (
          <button type="button" class="tm-link-button" data-action="toggle-note" onClick={() => setShowNote(!showNote)}>
            {showNote ? t('tiloma.memory.hideOriginal') : t('tiloma.memory.showOriginal')}
          </button>
        ) : null}
      </div>
      {showNote && item.note ? <div class="tm-memory-note">{item.note}</div> : null}
      {editing ? null : (
        <div class="tm-memory-actions">
          {item.status !== 'approved' ? (
            <button type="button" class="tm-button tm-button-small" data-action="approve" onClick={() => run(() => updateMemory(item.id, { status: 'approved' }))}>
              {t('tiloma.memory.approve')}
            </button>
          ) : null}
          {item.status === 'pending' ? (
            <button type="button" class="tm-button tm-button-small" data-action="reject" onClick={() => run(() => updateMemory(item.id, { status: 'rejected' }))}>
              {t('tiloma.memory.reject')}
            </button>
          ) : null}
          <button type="button" class="tm-button tm-button-small" data-action="edit" onClick={() => (setText(item.text), setKind(item.kind), setEditing(true))}>
            {t('tiloma.memory.edit')}
          </button>
          <button type="button" class="tm-button tm-button-small tm-button-danger-text" data-action="delete" onClick={() => run(() => deleteMemory(item.id))}>
            {t('tiloma.memory.delete')}
          </button>
        </div>
      )}
    </article>
  );
}

export function LibraryPage() {
  const { t } = useTranslation();
  const toast = useToast();
  const [items, setItems] = useState([]);
  const [tab, setTab] = useState('pending');
  const [query, setQuery] = useState('');
  const [showRejected, setShowRejected] = useState(false);
  const [newText, setNewText] = useState('');
  const [loadError, setLoadError] = useState('');
  const queryRef = useRef(query);
  queryRef.current = query;
  // Only the answer of the latest load is shown.
  const loads = useRef(0);

  const load = async () => {
    const mine = ++loads.current;
    try {
      const list = await listMemory('all', queryRef.current);
      if (mine !== loads.current) return;
      setItems(Array.isArray(list) ? list : []);
      setLoadError('');
    } catch (error) {
      if (mine === loads.current) setLoadError(errorText(error));
    }
  };

  useEffect(() => {
    load();
    return () => {
      loads.current += 1;
    };
  }, [query]);
  useSubscription('tiloma-memory-changed', () => load());

  // An action, then a fresh list; a failure shows the back end's text.
  const run = async (action) => {
    try {
      await action();
    } catch (error) {
      toast.show({ type: 'error', title: t('common.error'), description: errorText(error) });
      return false;
    }
    load();
    return true;
  };

  const add = async () => {
    const text = newText.trim();
    if (!text || tab === 'pending') return;
    if (await run(() => addMemory(tab, text))) setNewText('');
  };

  const counts = memoryTabCounts(items);
  const visible = visibleMemoryItems(items, tab, showRejected);
  return (
    <section class="tm-cloud-page" data-view="library">
      <h1 class="page-title">{t('tiloma.memory.title')}</h1>
      <p class="page-subtitle">{t('tiloma.memory.subtitle')}</p>
      <div class="tm-note-box">{t('tiloma.privacy.memory')}</div>
      <div class="tm-memory-bar">
        <div class="tm-segment" role="tablist">
          {MEMORY_TABS.map((id) => (
            <button type="button" role="tab" key={id} data-memory-tab={id} aria-pressed={tab === id} aria-selected={tab === id} onClick={() => setTab(id)}>
              {t(tabLabelKey(id))}
              {counts[id] > 0 ? <span class={`tm-memory-count${id === 'pending' ? ' tm-memory-count-pending' : ''}`}>{counts[id]}</span> : null}
            </button>
          ))}
        </div>
        <input type="search" class="tm-text-field tm-memory-search" data-field="search" placeholder={t('tiloma.memory.search')} value={query} onInput={(event) => setQuery(event.currentTarget.value)} />
      </div>
      {tab !== 'pending' ? (
        <div class="tm-memory-add">
          <input
            type="text"
            class="tm-text-field"
            data-field="add"
            placeholder={tab === 'term' ? t('tiloma.memory.addTermPlaceholder') : t('tiloma.memory.addPlaceholder')}
            value={newText}
            onInput={(event) => setNewText(event.currentTarget.value)}
            onKeyDown={(event) => event.key === 'Enter' && add()}
          />
          <button type="button" class="tm-button tm-button-primary" data-action="add" disabled={newText.trim() === ''} onClick={add}>
            {t('tiloma.memory.add')}
          </button>
          <label class="tm-check">
            <input type="checkbox" data-field="show-rejected" checked={showRejected} onChange={(event) => setShowRejected(event.currentTarget.checked)} />
            {t('tiloma.memory.showRejected')}
          </label>
        </div>
      ) : null}
      {loadError ? (
        <p class="tm-error-text" role="alert">
          {loadError}
        </p>
      ) : null}
      <div class="tm-memory-list">
        {visible.length === 0 ? (
          <p class="tm-memory-empty">{tab === 'pending' ? t('tiloma.memory.emptyPending') : t('tiloma.memory.empty')}</p>
        ) : (
          visible.map((item) => <ItemCard key={`${item.id}:${item.updatedAt}`} item={item} t={t} run={run} />)
        )}
      </div>
    </section>
  );
}
