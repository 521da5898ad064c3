// The dictionary page: a switch and one text area of words, each with its
// aliases in parentheses, saved a second after the last keystroke and at
// once when the switch flips or the page is left. Saves run one after the
// other, so the last one made is the one stored.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { useTranslation } from '../../../shared/i18n.js';
import { createLogger, invokeCommand } from '../../../shared/logger.js';
import { useToast } from '../../../shared/toast.jsx';
import { buildDictionary, displayForm, parseDictionary } from '../dictionary-text.js';
import { Switch } from '../settings-controls.jsx';
import '../settings-pages.css';

export const AUTO_SAVE_MS = 1000;

function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}

// The main page's dictionary module: stores the dictionary in the back end's
// settings and config.json; rejects with the back end's text.
export function createDictionaryModule({ invoke = invokeCommand, logger = createLogger('Dictionary') } = {}) {
  async function saveUserDictionary(dictionary) {
    logger.debug(`saveUserDictionary: entries=${dictionary.entries.length}`);
    await invoke('save_user_dictionary', { dictionary });
  }
  return { saveUserDictionary };
}

const storedOf = (config) => (config?.userDictionary && typeof config.userDictionary === 'object' ? config.userDictionary : null);

// config: the page settings record; onSave(record) saves it and rejects with
// the back end's text.
export function DictionaryPage({ config, onSave, dictionaryModule }) {
  const { t } = useTranslation();
  const toast = useToast();
  const logger = useMemo(() => createLogger('SettingsDictionary'), []);
  const module = useMemo(() => dictionaryModule ?? createDictionaryModule(), []);
  const [enabled, setEnabledState] = useState(() => storedOf(config)?.enabled === true);
  const [text, setTextState] = useState(() => displayForm(storedOf(config)?.entries));
  const [error, setError] = useState(null);

  const enabledRef = useRef(enabled);
  const textRef = useRef(text);
  const configRef = useRef(config);
  configRef.current = config;
  const timer = useRef(null);
  const queue = useRef(Promise.resolve());
  const mounted = useRef(true);
  const setEnabled = (value) => {
    enabledRef.current = value;
    setEnabledState(value);
  };
  const setText = (value) => {
    textRef.current = value;
    setTextState(value);
  };

  // A dictionary that reaches the record from elsewhere (terms approved in
  // the memory library) is taken up while no edit waits for its save.
  const storedKey = JSON.stringify(storedOf(config));
  const seenKey = useRef(storedKey);
  useEffect(() => {
    if (storedKey === seenKey.current) return;
    seenKey.current = storedKey;
    if (timer.current !== null) return;
    const stored = storedOf(configRef.current);
    setEnabled(stored?.enabled === true);
    setText(displayForm(stored?.entries));
  }, [storedKey]);

  // Resolves true once the dictionary is stored; queued behind earlier saves.
  const save = (switchState, words) => {
    const run = async () => {
      const { dictionary, dropped, text: normalised } = buildDictionary(switchState, words);
      if (dropped > 0 && mounted.current) {
        if (textRef.current === words) setText(normalised);
        toast.show({ type: 'info', title: t('dictionary.dedupToast', { count: dropped }) });
      }
      try {
        await module.saveUserDictionary(dictionary);
      } catch (caught) {
        logger.error(`Failed to save dictionary: ${errorText(caught)}`);
        if (mounted.current) setError(t('dictionary.saveError'));
        return false;
      }
      const beforeKey = JSON.stringify(storedOf(configRef.current));
      seenKey.current = JSON.stringify(dictionary);
      try {
        await onSave({ ...configRef.current, userDictionary: dictionary });
      } catch (caught) {
        // The dictionary itself is stored: the view keeps showing it when the
        // record before this save comes back.
        seenKey.current = beforeKey;
        logger.error(`Failed to save config after dictionary: ${errorText(caught)}`);
        toast.show({ type: 'error', title: t('common.saveFailed'), description: errorText(caught) });
      }
      return true;
    };
    const done = queue.current.then(run);
    queue.current = done.catch(() => undefined);
    return done;
  };

  const cancelTimer = () => {
    if (timer.current === null) return false;
    clearTimeout(timer.current);
    timer.current = null;
    return true;
  };

  useEffect(
    () => () => {
      mounted.current = false;
      if (cancelTimer()) save(enabledRef.current, textRef.current);
    },
    [],
  );

  const onEdit = (value) => {
    setText(value);
    if (!enabledRef.current) return;
    cancelTimer();
    timer.current = setTimeout(() => {
      timer.current = null;
      save(enabledRef.current, value);
    }, AUTO_SAVE_MS);
  };

  // The flip's save carries the current words, so a waiting edit save is
  // dropped; a refused save puts the switch back.
  const onToggle = async () => {
    const next = !enabledRef.current;
    setEnabled(next);
    cancelTimer();
    if (await save(next, textRef.current)) {
      toast.show({ type: 'success', title: t(next ? 'dictionary.enabledToast' : 'dictionary.disabledToast') });
    } else if (mounted.current && enabledRef.current === next) {
      setEnabled(!next);
    }
  };

  const count = parseDictionary(text).length;

  return (
    <section class="tm-settings-view" data-view="dictionary">
      <div class="tm-row-baseline">
        <h1 class="page-title">{t('dictionary.title')}</h1>
        {enabled ? (
          <span class="tm-badge-live" data-badge="active">
            <span class="tm-dot tm-dot-live" />
            {t('dictionary.active')}
          </span>
        ) : null}
      </div>
      <p class="page-subtitle">{t('dictionary.subtitle')}</p>
      {error ? (
        <div class="tm-error-banner" role="alert">
          {error}
        </div>
      ) : null}
      <div class="card tm-settings-card">
        <div class={`tm-setting-row${enabled ? ' tm-setting-row-on' : ''}`}>
          <div class="tm-setting-text">
            <div class="tm-setting-label">{t('dictionary.enable')}</div>
            <div class="tm-setting-desc">{t('dictionary.enableDesc')}</div>
          </div>
          <Switch checked={enabled} onToggle={onToggle} name="dictionary-enabled" />
        </div>
        <div class="tm-settings-gap">
          <div class="tm-setting-label">{t('dictionary.wordList')}</div>
          <div class="tm-setting-desc">{t('dictionary.wordListDesc')}</div>
          <textarea
            class="input tm-textarea tm-settings-gap-small"
            data-field="dictionary-words"
            rows={8}
            value={text}
            disabled={!enabled}
            placeholder={enabled ? t('dictionary.placeholder') : t('dictionary.enableFirst')}
            onInput={(event) => onEdit(event.currentTarget.value)}
          />
          {enabled ? (
            <p class="tm-field-tip" data-count={count}>
              {t('dictionary.totalWords', { count })}
            </p>
          ) : null}
        </div>
      </div>
    </section>
  );
}
