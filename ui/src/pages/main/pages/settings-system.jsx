// The settings page's "System" tab: start at login, start in the tray,
// interface language, Chinese output script, update check, idle unload,
// preview height, preferred microphone and the logs and models folders.
// Every change saves the record at once; a refused save is reported and the
// control shows the stored value again.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { useTranslation } from '../../../shared/i18n.js';
import { createLogger, invokeCommand } from '../../../shared/logger.js';
import { useToast } from '../../../shared/toast.jsx';
import { createAudioModule } from '../audio.js';
import { DropdownSelect } from '../dropdown-select.jsx';
import { Switch } from '../settings-controls.jsx';
import { IDLE_OPTIONS, PREVIEW_HEIGHTS, PREVIEW_HEIGHT_KEY, SYSTEM_FIELDS, idleSeconds, idleSelectValue, systemValues } from '../system-settings.js';
import '../settings-pages.css';

function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}

function pageStorage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

function Row({ label, desc, on, children, name }) {
  return (
    <div class={`tm-setting-row${on ? ' tm-setting-row-on' : ''}`} data-setting={name}>
      <div class="tm-setting-text">
        <div class="tm-setting-label">{label}</div>
        {desc}
      </div>
      <div class="tm-setting-control">{children}</div>
    </div>
  );
}

const Desc = ({ children }) => <div class="tm-setting-desc">{children}</div>;

// config: the page settings record; onSave(record) saves it and rejects with
// the back end's text. invoke and audio: tests hand in their own.
export function SystemSettings({ config, onSave, invoke = invokeCommand, audio: givenAudio, storage = pageStorage() }) {
  const { t, i18n } = useTranslation();
  const toast = useToast();
  const logger = useMemo(() => createLogger('SettingsSystem'), []);
  const audio = useMemo(() => givenAudio ?? createAudioModule(), []);
  const [values, setValues] = useState(() => systemValues(config));
  const [loading, setLoading] = useState(true);
  const [autostartBusy, setAutostartBusy] = useState(false);
  const [error, setError] = useState(null);
  const [microphones, setMicrophones] = useState([]);
  const [microphonesLoading, setMicrophonesLoading] = useState(true);
  const [logDir, setLogDir] = useState('');
  const [modelsDir, setModelsDir] = useState('');

  const configRef = useRef(config);
  configRef.current = config;
  const valuesRef = useRef(values);
  const mounted = useRef(true);
  // Per field, how many changes were made: a refused save puts the stored
  // value back only when no newer change of that field came since.
  const changes = useRef({});
  const setValue = (field, value) => {
    valuesRef.current = { ...valuesRef.current, [field]: value };
    setValues(valuesRef.current);
  };

  const fieldsKey = JSON.stringify(Object.keys(SYSTEM_FIELDS).map((field) => config?.[field] ?? null));
  useEffect(() => {
    valuesRef.current = systemValues(configRef.current);
    setValues(valuesRef.current);
    setLoading(false);
  }, [fieldsKey]);

  useEffect(() => {
    (async () => {
      setMicrophonesLoading(true);
      try {
        if (await audio.requestMicrophonePermission()) {
          const list = await audio.listMicrophones();
          if (mounted.current) setMicrophones(list);
        }
      } catch (caught) {
        logger.error(`Failed to load microphones: ${errorText(caught)}`);
      } finally {
        if (mounted.current) setMicrophonesLoading(false);
      }
    })();
    invoke('get_log_dir_path').then(
      (path) => mounted.current && setLogDir(String(path)),
      (caught) => logger.error(`Failed to get log directory: ${errorText(caught)}`),
    );
    invoke('get_models_dir_path').then(
      (path) => mounted.current && setModelsDir(String(path)),
      (caught) => logger.error(`Failed to get models directory: ${errorText(caught)}`),
    );
    return () => {
      mounted.current = false;
    };
  }, []);

  // Resolves true when saved. keepShown: the control shows a state outside
  // the record (the login item), which a refused save does not undo.
  const saveField = async (field, value, { keepShown = false } = {}) => {
    const before = configRef.current;
    const change = (changes.current[field] ?? 0) + 1;
    changes.current[field] = change;
    try {
      await onSave({ ...before, [field]: value });
      return true;
    } catch (caught) {
      logger.error(`Failed to save ${field}: ${errorText(caught)}`);
      toast.show({ type: 'error', title: t('common.saveFailed'), description: errorText(caught) });
      if (!keepShown && mounted.current && changes.current[field] === change) setValue(field, systemValues(before)[field]);
      return false;
    }
  };

  const change = (field, value) => {
    setValue(field, value);
    return saveField(field, value);
  };

  const toggleAutostart = async (wanted) => {
    setAutostartBusy(true);
    setError(null);
    try {
      await invoke(wanted ? 'enable_autostart' : 'disable_autostart');
      setValue('autoStart', wanted);
      await saveField('autoStart', wanted, { keepShown: true });
    } catch (caught) {
      logger.error(`Failed to toggle autostart: ${errorText(caught)}`);
      setError(t('settings.system.setAutostartError'));
      setValue('autoStart', !wanted);
    } finally {
      if (mounted.current) setAutostartBusy(false);
    }
  };

  const changePreviewHeight = (height) => {
    setValue('previewHeight', height);
    try {
      storage.setItem(PREVIEW_HEIGHT_KEY, height);
      console.log(`[SettingsSystem] Preview height written to localStorage: ${height}`);
      console.log(`[SettingsSystem] Preview height read back from localStorage: ${storage.getItem(PREVIEW_HEIGHT_KEY)}`);
    } catch (caught) {
      console.log(`[SettingsSystem] Failed to store preview height: ${errorText(caught)}`);
    }
    return saveField('previewHeight', height);
  };

  const openFolder = async (command, failureLog, errorKey) => {
    try {
      await invoke(command);
    } catch (caught) {
      logger.error(`${failureLog}${errorText(caught)}`);
      if (mounted.current) setError(t(errorKey));
    }
  };

  if (loading) {
    return (
      <section class="tm-settings-view" data-view="settings-system">
        <div class="tm-settings-loading" role="status">
          <span class="tm-spinner" aria-hidden="true" />
          {t('settings.system.loadingSystem')}
        </div>
      </section>
    );
  }

  const language = i18n.language;
  const idleOptions = IDLE_OPTIONS.map(([id, key]) => ({ id, name: t(key) }));
  const heightOptions = PREVIEW_HEIGHTS.map((id) => ({ id, name: t(`settings.system.previewHeight${id[0].toUpperCase()}${id.slice(1)}`) }));
  const microphoneOptions = [{ id: '', name: t('settings.system.autoMic') }, ...microphones.map((entry) => ({ id: entry.deviceId, name: entry.label }))];
  const folder = (name, labelKey, path, note, command, failureLog, errorKey) => (
    <Row
      name={name}
      label={t(labelKey)}
      desc={
        <>
          {note ? <Desc>{note}</Desc> : null}
          <div class="tm-setting-path" title={path || undefined}>
            {path || t('common.loading')}
          </div>
        </>
      }
    >
      <button type="button" class="tm-button tm-button-small" data-action={`open-${name}`} onClick={() => openFolder(command, failureLog, errorKey)}>
        {t('settings.system.openDirectory')}
      </button>
    </Row>
  );

  return (
    <section class="tm-settings-view" data-view="settings-system">
      <h2 class="tm-view-title">{t('settings.system.title')}</h2>
      <p class="page-subtitle">{t('settings.system.subtitle')}</p>
      {error ? (
        <div class="tm-error-banner" role="alert">
          {error}
        </div>
      ) : null}
      <div class="card tm-settings-card tm-setting-rows">
        <Row name="autostart" on={values.autoStart} label={t('settings.system.autostart')} desc={<Desc>{t('settings.system.autostartDesc')}</Desc>}>
          <Switch name="autostart" checked={values.autoStart} disabled={autostartBusy} onToggle={() => toggleAutostart(!valuesRef.current.autoStart)} />
        </Row>
        <Row name="minimize-to-tray" on={values.minimizeToTrayOnStartup} label={t('settings.system.minimizeToTray')} desc={<Desc>{t('settings.system.minimizeToTrayDesc')}</Desc>}>
          <Switch name="minimize-to-tray" checked={values.minimizeToTrayOnStartup} onToggle={() => change('minimizeToTrayOnStartup', !valuesRef.current.minimizeToTrayOnStartup)} />
        </Row>
        <Row name="language" label={t('settings.system.language')} desc={<Desc>{t('settings.system.languageDesc')}</Desc>}>
          <DropdownSelect
            size="small"
            value={language}
            options={[
              { id: 'zh', name: t('settings.system.languageZh') },
              { id: 'en', name: t('settings.system.languageEn') },
            ]}
            placeholder={language}
            onChange={(next) => i18n.changeLanguage(next)}
          />
        </Row>
        {language === 'zh' ? (
          <Row name="output-script" label={t('settings.system.outputScript')} desc={<Desc>{t('settings.system.outputScriptDesc')}</Desc>}>
            <DropdownSelect
              size="small"
              value={values.outputScript}
              options={[
                { id: 'zh-CN', name: t('settings.system.outputScriptZhCN') },
                { id: 'zh-TW', name: t('settings.system.outputScriptZhTW') },
              ]}
              onChange={(next) => change('outputScript', next)}
            />
          </Row>
        ) : null}
        <Row name="check-updates" on={values.checkUpdates} label={t('settings.system.checkUpdates')} desc={<Desc>{t('settings.system.checkUpdatesDesc')}</Desc>}>
          <Switch name="check-updates" checked={values.checkUpdates} onToggle={() => change('checkUpdates', !valuesRef.current.checkUpdates)} />
        </Row>
        <Row name="idle-timeout" label={t('settings.system.asrIdleTimeout')} desc={<Desc>{t('settings.system.asrIdleTimeoutDesc')}</Desc>}>
          <DropdownSelect
            size="small"
            value={idleSelectValue(values.asrIdleTimeoutSeconds)}
            options={idleOptions}
            placeholder={idleSelectValue(values.asrIdleTimeoutSeconds)}
            onChange={(next) => change('asrIdleTimeoutSeconds', idleSeconds(next))}
          />
        </Row>
        <Row name="preview-height" label={t('settings.system.previewHeight')} desc={<Desc>{t('settings.system.previewHeightDesc')}</Desc>}>
          <DropdownSelect size="small" value={values.previewHeight} options={heightOptions} onChange={changePreviewHeight} />
        </Row>
        <Row name="microphone" label={t('settings.system.defaultMic')} desc={<Desc>{t('settings.system.defaultMicDesc')}</Desc>}>
          <DropdownSelect
            size="small"
            value={values.defaultMicrophone}
            options={microphoneOptions}
            disabled={microphonesLoading}
            placeholder={t('settings.system.autoMic')}
            onChange={(next) => change('defaultMicrophone', next)}
          />
        </Row>
        {folder('log-dir', 'settings.system.logDirectory', logDir, null, 'open_log_dir', 'Failed to open log directory: ', 'settings.system.openLogDirError')}
        {folder(
          'models-dir',
          'settings.system.modelsDirectory',
          modelsDir,
          t('settings.system.modelsDirectoryDesc'),
          'open_models_dir',
          'Failed to open models directory: ',
          'settings.system.openModelsDirError',
        )}
      </div>
      <p class="tm-hint">{t('settings.system.autostartTip')}</p>
    </section>
  );
}
