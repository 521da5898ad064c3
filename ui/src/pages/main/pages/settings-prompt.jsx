// The settings page's "Scene Prompts" tab: the five built-in presets and the
// user's own, edited in one text area and saved a second after the last
// keystroke. A pending save is made at once when the tab is left; a failed
// save is reported and the stored texts are shown again.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { useTranslation } from '../../../shared/i18n.js';
import { createLogger } from '../../../shared/logger.js';
import { useToast } from '../../../shared/toast.jsx';
import {
  BUILT_IN_TABS,
  DEFAULT_TAB,
  PLACEHOLDER,
  editorForm,
  mergePresets,
  presetNameTaken,
  presetText,
  presetsRecord,
  storedForm,
  withPresetText,
  withoutPreset,
} from '../prompt-settings.js';
import { ConfirmDialog } from '../scene-dialogs.jsx';
import '../settings-pages.css';

export const AUTO_SAVE_MS = 1000;

function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}

// config: the page settings record; onSave(record) saves it and rejects with
// the back end's text (the record before it is back by then).
export function PromptSettings({ config, onSave }) {
  const { t, i18n } = useTranslation();
  const toast = useToast();
  const logger = useMemo(() => createLogger('SettingsPrompt'), []);
  const [selected, setSelected] = useState(DEFAULT_TAB);
  const [working, setWorkingState] = useState(() => mergePresets(config?.llmPromptPresets, t));
  const [editorText, setEditorText] = useState(() => editorForm(mergePresets(config?.llmPromptPresets, t).lightPolish));
  const [adding, setAdding] = useState(null);
  const [deleting, setDeleting] = useState(null);
  const nameInput = useRef(null);
  const inputOpen = adding !== null;
  useEffect(() => {
    if (inputOpen) nameInput.current?.focus();
  }, [inputOpen]);

  const workingRef = useRef(working);
  const selectedRef = useRef(selected);
  selectedRef.current = selected;
  const configRef = useRef(config);
  configRef.current = config;
  const timer = useRef(null);
  const edits = useRef(0);
  const mounted = useRef(true);
  const setWorking = (next) => {
    workingRef.current = next;
    setWorkingState(next);
  };

  const storedKey = JSON.stringify(config?.llmPromptPresets ?? null);
  const firstMerge = useRef(true);
  useEffect(() => {
    if (firstMerge.current) {
      firstMerge.current = false;
      return;
    }
    // The stored texts changed (a save or a reload) or the language did;
    // an edit still waiting for its save stays.
    if (timer.current !== null) return;
    setWorking(mergePresets(configRef.current?.llmPromptPresets, t));
  }, [storedKey, i18n.language]);

  // Shows the stored texts again after a refused save, unless the user
  // edited since it was made.
  const restore = (stored, editsAtSave) => {
    if (!mounted.current || edits.current !== editsAtSave) return;
    const restored = mergePresets(stored, t);
    setWorking(restored);
    const tab = presetText(restored, selectedRef.current) === undefined ? DEFAULT_TAB : selectedRef.current;
    setSelected(tab);
    setEditorText(editorForm(presetText(restored, tab)));
  };

  // Resolves true when saved; a failure is logged and shown with the back end's text.
  const save = async (presets, { failureLog }) => {
    const before = configRef.current?.llmPromptPresets;
    const editsAtSave = edits.current;
    try {
      await onSave({ ...configRef.current, llmPromptPresets: presetsRecord(presets) });
      logger.info('Presets saved successfully');
      return true;
    } catch (error) {
      logger.error(`Failed to save presets: ${errorText(error)}`);
      if (failureLog) logger.error(`${failureLog}${errorText(error)}`);
      toast.show({ type: 'error', title: t('common.error'), description: errorText(error) });
      restore(before, editsAtSave);
      return false;
    }
  };

  const cancelTimer = () => {
    if (timer.current === null) return false;
    clearTimeout(timer.current);
    timer.current = null;
    return true;
  };

  const autoSave = () => {
    timer.current = null;
    save(workingRef.current, { failureLog: 'Failed to auto-save prompt: ' }).then((saved) => saved && logger.info('Prompt auto-saved'));
  };

  // Leaving the tab makes the pending save now.
  useEffect(
    () => () => {
      mounted.current = false;
      if (cancelTimer()) autoSave();
    },
    [],
  );

  const selectTab = (tabId) => {
    setSelected(tabId);
    setEditorText(editorForm(presetText(workingRef.current, tabId)));
  };

  const onEdit = (value) => {
    edits.current += 1;
    setEditorText(value);
    setWorking(withPresetText(workingRef.current, selectedRef.current, storedForm(value)));
    cancelTimer();
    timer.current = setTimeout(autoSave, AUTO_SAVE_MS);
  };

  const confirmAdd = async () => {
    const name = (adding ?? '').trim();
    if (name === '') return;
    if (presetNameTaken(name, workingRef.current.customPresets)) {
      toast.show({ type: 'error', title: t('llmConfig.presetNameExists') });
      return;
    }
    edits.current += 1;
    cancelTimer();
    const next = withPresetText(workingRef.current, name, PLACEHOLDER);
    setWorking(next);
    setSelected(name);
    setEditorText('');
    setAdding(null);
    if (await save(next, {})) toast.show({ type: 'success', title: t('llmConfig.presetAdded') });
  };

  const confirmDelete = async () => {
    const name = deleting;
    setDeleting(null);
    edits.current += 1;
    cancelTimer();
    const next = withoutPreset(workingRef.current, name);
    setWorking(next);
    if (selectedRef.current === name) {
      setSelected(DEFAULT_TAB);
      setEditorText(editorForm(next.lightPolish));
    }
    if (await save(next, {})) toast.show({ type: 'success', title: t('llmConfig.presetDeleted') });
  };

  const customNames = Object.keys(working.customPresets ?? {});
  const tabButton = (id, label) => (
    <button type="button" role="tab" class="tm-preset-tab" data-preset-tab={id} aria-selected={selected === id} onClick={() => selectTab(id)}>
      {label}
    </button>
  );

  return (
    <section class="tm-settings-view" data-view="settings-prompt">
      <h2 class="tm-view-title">{t('settings.prompt.title')}</h2>
      <p class="page-subtitle">{t('settings.prompt.subtitle')}</p>
      <div class="card tm-settings-card">
        <label class="label">{t('settings.prompt.selectPreset')}</label>
        <div class="tm-preset-tabs" role="tablist">
          {BUILT_IN_TABS.map((tab) => (
            <span class="tm-preset-tab-wrap" key={tab.id}>
              {tabButton(tab.id, t(tab.labelKey))}
            </span>
          ))}
          {customNames.map((name) => (
            <span class="tm-preset-tab-wrap tm-preset-custom" key={`custom-${name}`}>
              {tabButton(name, name)}
              <button type="button" class="tm-preset-delete" data-action="delete-preset" title={t('llmConfig.deletePreset')} aria-label={t('llmConfig.deletePreset')} onClick={() => setDeleting(name)}>
                ×
              </button>
            </span>
          ))}
          {adding === null ? (
            <button type="button" class="tm-preset-add" data-action="add-preset" title={t('llmConfig.addPreset')} onClick={() => setAdding('')}>
              + {t('settings.prompt.addPreset')}
            </button>
          ) : (
            <span class="tm-preset-new">
              <input
                class="tm-preset-name"
                value={adding}
                placeholder={t('llmConfig.newPresetName')}
                ref={nameInput}
                onInput={(event) => setAdding(event.currentTarget.value)}
                onKeyDown={(event) => {
                  if (event.key === 'Enter') {
                    event.preventDefault();
                    confirmAdd();
                  } else if (event.key === 'Escape') {
                    event.preventDefault();
                    setAdding(null);
                  }
                }}
              />
              <button type="button" class="tm-preset-confirm" data-action="confirm-preset" title={t('common.confirm')} disabled={adding.trim() === ''} onClick={confirmAdd}>
                ✓
              </button>
            </span>
          )}
        </div>
        <label class="label tm-settings-gap" for="prompt-editor">
          {t('settings.prompt.editPrompt')}
        </label>
        <textarea id="prompt-editor" class="input tm-textarea" rows={12} value={editorText} placeholder={t('llmConfig.promptPlaceholder')} onInput={(event) => onEdit(event.currentTarget.value)} />
        <p class="tm-field-tip">{t('llmConfig.promptTip')}</p>
      </div>
      <ConfirmDialog
        isOpen={deleting !== null}
        title={t('llmConfig.deletePresetTitle')}
        message={deleting !== null ? t('llmConfig.deletePresetConfirm', { name: deleting }) : ''}
        confirmText={t('common.confirm')}
        cancelText={t('common.cancel')}
        onConfirm={confirmDelete}
        onCancel={() => setDeleting(null)}
      />
    </section>
  );
}
