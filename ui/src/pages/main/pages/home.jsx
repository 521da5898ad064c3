// The home page: the input engine (speech model and AI polish), the scene
// cards with their in-place shortcut change, today's usage and the
// corrections of the last seven days. The shell keeps it mounted.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { getLlmPromptPresets, getProviderList, getScenePromptLabel } from '../../../shared/dictation-helpers.js';
import { useTranslation } from '../../../shared/i18n.js';
import { formatShortcut } from '../../../shared/keys.js';
import { createLogger, invokeCommand } from '../../../shared/logger.js';
import { getAsrModelList, modelKey } from '../../../shared/model-keys.js';
import { BUILT_IN_PROMPT_TYPES } from '../../../shared/prompt-presets.js';
import { useToast } from '../../../shared/toast.jsx';
import { GuidedTour } from '../guided-tour.jsx';
import { useHomeCapture } from '../home-capture.js';
import { asrTile, correctionFigures, keycapLines, llmTile, usageFigures } from '../home-figures.js';
import { Icon, Logo } from '../icons.jsx';
import { ShortcutErrorDialog } from '../scene-dialogs.jsx';
import { applySceneForm, setSceneShortcut } from '../scene-edit.js';
import { SceneForm } from '../scene-form.jsx';
import { captureDisplay } from '../shortcut-capture.js';
import { subscribe, useSubscription } from '../use-subscription.js';

function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}

function Dot({ kind }) {
  if (kind === 'loading') {
    return (
      <span class="tm-loading-dots" aria-hidden="true">
        <span />
        <span />
        <span />
      </span>
    );
  }
  return <span class={`tm-dot ${kind === 'live' ? 'tm-dot-live' : 'tm-dot-idle'}`} aria-hidden="true" />;
}

function KeyLine({ line, big }) {
  if (!line) return null;
  return (
    <span class={`tm-keycap-line${big ? ' tm-keycap-big' : ''}`}>
      {line.prefix ? <small>{line.prefix}</small> : null}
      <b>{line.main}</b>
    </span>
  );
}

function Keycap({ shortcut, capturing, shown, t, onClick }) {
  const lines = keycapLines(shortcut, t);
  return (
    <button type="button" class={`tm-keycap${capturing ? ' tm-keycap-listening' : ''}`} data-shortcut-capture="" title={t('home.clickToChangeShortcut')} onClick={onClick}>
      {capturing ? (
        <span class="tm-keycap-capture">
          <span>{captureDisplay(shown)}</span>
          {shown.length > 0 ? <small>松开全部按键确认</small> : null}
        </span>
      ) : (
        <>
          {lines.top ? <span class="tm-keycap-line tm-keycap-top">{lines.top.main}</span> : null}
          <KeyLine line={lines.middle} />
          <KeyLine line={lines.bottom} big={!lines.middle} />
        </>
      )}
    </button>
  );
}

// Load state of the global speech model, renewed when the model changes.
function useModelLoadState(key, logger) {
  const [state, setState] = useState({ loading: false, loaded: false });
  useEffect(() => {
    if (key === '') {
      setState({ loading: false, loaded: false });
      return undefined;
    }
    let wanted = true;
    invokeCommand('is_model_loaded', { modelId: key })
      .then((loaded) => wanted && setState({ loading: false, loaded: loaded === true }))
      .catch((error) => {
        logger.error(`Failed to check model load state: ${errorText(error)}`);
        if (wanted) setState({ loading: false, loaded: false });
      });
    const mine = (payload) => wanted && payload?.modelId === key;
    const releases = [
      subscribe('asr-model-loading', (payload) => mine(payload) && setState({ loading: true, loaded: false })),
      subscribe('asr-model-loaded', (payload) => mine(payload) && setState({ loading: false, loaded: true })),
      subscribe('asr-model-load-failed', (payload) => mine(payload) && setState({ loading: false, loaded: false })),
      subscribe('asr-models-unloaded', (payload) => wanted && Array.isArray(payload) && payload.includes(key) && setState({ loading: false, loaded: false })),
    ];
    return () => {
      wanted = false;
      for (const release of releases) release();
    };
  }, [key]);
  return state;
}

// A call made once on mount whose answer is dropped after unmount.
function useOnce(load, onAnswer, onError) {
  useEffect(() => {
    let wanted = true;
    load()
      .then((answer) => wanted && onAnswer(answer))
      .catch((error) => wanted && onError(error));
    return () => {
      wanted = false;
    };
  }, []);
}

function Figures({ figures }) {
  return (
    <div class={`tm-stats tm-stats-${figures.length}`}>
      {figures.map((figure) => (
        <div class="tm-stat" key={figure.name}>
          <div class="tm-stat-name">{figure.name}</div>
          <div class="tm-stat-value">
            {figure.value}
            {figure.unit ? <small>{figure.unit}</small> : null}
          </div>
          <div class="tm-stat-note">{figure.note}</div>
        </div>
      ))}
    </div>
  );
}

export function HomePage({
  scenes = [],
  globalModelConfig,
  downloadStates = {},
  onEnsureAsrModel,
  onGlobalModelConfigChange,
  onNavigateToLlmSettings,
  onNavigateToCorrections,
  tryRegisterShortcut,
  checkConflict,
  onScenesSave,
  tutorialCompleted,
  onTutorialComplete,
  setPaused,
}) {
  const { t, i18n } = useTranslation();
  const toast = useToast();
  const logger = useMemo(() => createLogger('HomePanelV2'), []);
  const [working, setWorking] = useState(scenes);
  const [models, setModels] = useState([]);
  const [providers, setProviders] = useState([]);
  const [customPresets, setCustomPresets] = useState({});
  const [stats, setStats] = useState(null);
  const [metrics, setMetrics] = useState(null);
  const [shortcutError, setShortcutError] = useState(null);
  const [form, setForm] = useState(null);
  const [tourShown, setTourShown] = useState(false);
  // Once finished in this page's life the tour stays away, even when storing the flag failed.
  const tourDone = useRef(false);
  const workingRef = useRef(working);
  workingRef.current = working;

  useEffect(() => setWorking(scenes), [scenes]);

  const loadModels = () =>
    getAsrModelList()
      .then((list) => setModels(Array.isArray(list) ? list : []))
      .catch((error) => logger.error(`Failed to load ASR models: ${errorText(error)}`));
  const loadStats = () =>
    invokeCommand('get_full_stats')
      .then((answer) => setStats(answer && typeof answer === 'object' ? answer : {}))
      .catch((error) => {
        logger.error(`Failed to get full stats: ${errorText(error)}`);
        setStats({});
      });

  useEffect(() => {
    loadModels();
    loadStats();
    window.addEventListener('history-updated', loadStats);
    return () => window.removeEventListener('history-updated', loadStats);
  }, []);
  useSubscription('download-complete', loadModels);
  useOnce(getProviderList, (list) => setProviders(Array.isArray(list) ? list : []), (error) => logger.error(`Failed to load providers: ${errorText(error)}`));
  useOnce(getLlmPromptPresets, (presets) => setCustomPresets(presets?.customPresets ?? {}), (error) => logger.error(`Failed to load presets: ${errorText(error)}`));
  useOnce(() => invokeCommand('tiloma_metrics'), setMetrics, (error) => logger.debug(`Failed to load correction metrics: ${errorText(error)}`));

  const asrKey = modelKey(globalModelConfig?.asrModel);
  const load = useModelLoadState(asrKey, logger);
  const asr = asrTile({ asrModel: globalModelConfig?.asrModel, models, downloadStates, loading: load.loading, loaded: load.loaded, t });
  const llm = llmTile({ llm: globalModelConfig?.llm, providers, t });

  const sceneCount = scenes.length;
  useEffect(() => {
    if (sceneCount > 0 && tutorialCompleted !== true && !tourDone.current) setTourShown(true);
  }, [sceneCount, tutorialCompleted]);

  const capture = useHomeCapture({
    getScenes: () => workingRef.current,
    setPaused,
    tryRegisterShortcut,
    logger,
    onError: setShortcutError,
    onSaved: (id, shortcut) => {
      const next = setSceneShortcut(workingRef.current, id, shortcut);
      setWorking(next);
      onScenesSave?.(next);
    },
  });

  // The on/off toast waits for the save; a refused one shows only its error
  // and the switch follows the restored record.
  const toggleLlm = async (event) => {
    event.stopPropagation();
    if (!globalModelConfig) return;
    const enabled = !llm.enabled;
    const saved = await onGlobalModelConfigChange?.({ ...globalModelConfig, llm: { ...globalModelConfig.llm, enabled } });
    if (saved !== true) return;
    toast.show(enabled ? { type: 'success', title: t('home.llmEnabledToast') } : { type: 'info', title: t('home.llmDisabledToast') });
  };

  const labelOf = (scene) => getScenePromptLabel(scene.promptType, scene.customPrompt, t, customPresets);
  const enabledScenes = working.filter((scene) => scene.enabled);
  const cards = enabledScenes.slice(0, 2);
  const further = enabledScenes.slice(2);
  const usage = usageFigures(stats ?? {}, { t, locale: i18n.language });
  const corrections = correctionFigures(metrics?.last7, t);

  return (
    <div class="tm-home" data-view="home">
      <header>
        <h1 class="page-title">{t('home.heroTitle')}</h1>
        <p class="page-subtitle">{t('app.tagline')}</p>
      </header>

      <section class="tm-hero" aria-label={t('home.engineTitle')}>
        <div class="tm-hero-top">
          <span class="tm-hero-name">
            <Logo size={20} />
            {t('home.engineTitle')}
          </span>
          {llm.configured ? (
            <button type="button" id="llm-toggle-button" class="tm-hero-switch" role="switch" aria-checked={llm.enabled} title={llm.enabled ? t('home.llmEnabled') : t('home.llmDisabled')} onClick={toggleLlm}>
              <Icon name="bolt" size={13} />
              {t('home.engineLlm')}
              <span class={`tm-switch-track${llm.enabled ? ' tm-switch-on' : ''}`} aria-hidden="true" />
            </button>
          ) : null}
        </div>
        <div class="tm-hero-tiles">
          <button type="button" id="asr-model-button" class="tm-hero-tile" onClick={() => onEnsureAsrModel?.()}>
            <span class="tm-hero-tile-label">
              <Icon name="mic" size={13} />
              {t('home.engineAsr')}
            </span>
            <span class="tm-hero-tile-value">{asr.value}</span>
            <span class="tm-hero-tile-status" data-status={asr.status.kind}>
              <Dot kind={asr.status.kind} />
              {asr.status.text}
            </span>
          </button>
          <button type="button" id="llm-config-button" class={`tm-hero-tile${llm.enabled ? '' : ' tm-muted-tile'}`} title={t('home.clickToConfigureLlm')} onClick={() => onNavigateToLlmSettings?.()}>
            <span class="tm-hero-tile-label">
              <Icon name="sparkle" size={13} />
              {t('home.engineLlm')}
            </span>
            <span class="tm-hero-tile-value">{llm.value}</span>
            <span class="tm-hero-tile-status" data-status={llm.status.kind}>
              <Dot kind={llm.status.kind} />
              {llm.status.text}
            </span>
          </button>
        </div>
      </section>

      <section class="tm-home-scenes">
        <div class="tm-row-baseline">
          <h2 class="tm-section-title">{t('home.shortcutTitle')}</h2>
          <span class="tm-muted">{t('home.shortcutHint')}</span>
        </div>
        {cards.length === 0 ? (
          <div class="tm-empty tm-empty-dashed" data-empty="enabled-scenes">
            <p>{t('home.noEnabledScenes')}</p>
            <p class="tm-muted">{t('home.addSceneHint')}</p>
          </div>
        ) : (
          <div id="scene-cards-area" class="tm-scene-cards">
            {cards.map((scene, index) => {
              const type = scene.promptType || 'lightPolish';
              const describe = llm.configured && (scene.promptType || scene.customPrompt) && BUILT_IN_PROMPT_TYPES.includes(type);
              return (
                <div
                  key={scene.id}
                  id={index === 0 ? 'scene-card-first' : undefined}
                  class="tm-scene-card"
                  data-scene-id={scene.id}
                  title={t('home.editScene')}
                  onClick={() => setForm({ scene })}
                >
                  <Keycap
                    shortcut={scene.shortcut}
                    capturing={capture.sceneId === scene.id}
                    shown={capture.shown}
                    t={t}
                    onClick={(event) => {
                      event.stopPropagation();
                      capture.start(scene.id);
                    }}
                  />
                  <div class="tm-scene-text">
                    <div class="tm-scene-title">{labelOf(scene)}</div>
                    {describe ? <div class="tm-scene-desc">{t(`llmConfig.promptTypeDescs.${type}`)}</div> : null}
                  </div>
                </div>
              );
            })}
          </div>
        )}
        {further.length > 0 ? (
          <div class="tm-further-scenes" data-further="scenes">
            {further.map((scene) => (
              <span key={scene.id} class="tm-further-scene">
                {labelOf(scene) || t('sceneList.defaultSceneName')}
                <kbd class="tm-key-chip">{formatShortcut(scene.shortcut ?? '')}</kbd>
              </span>
            ))}
          </div>
        ) : null}
      </section>

      <section class="tm-usage" aria-label={t('home.usageTitle')}>
        <div class="tm-usage-today">
          <h2 class="tm-section-title">{t('home.todayTitle')}</h2>
          <Figures figures={usage} />
        </div>
        <div class="tm-usage-corrections">
          <div class="tm-row-between">
            <h2 class="tm-section-title">{t('home.correctionTitle')}</h2>
            <button type="button" class="tm-link" onClick={() => onNavigateToCorrections?.()}>
              {t('home.correctionOpen')}
            </button>
          </div>
          {corrections ? <Figures figures={corrections} /> : <div class="tm-stats-empty">{t('home.correctionEmpty')}</div>}
        </div>
      </section>

      <ShortcutErrorDialog isOpen={shortcutError !== null} {...(shortcutError ?? {})} onClose={() => setShortcutError(null)} />
      {tourShown ? (
        <GuidedTour
          onComplete={() => {
            tourDone.current = true;
            setTourShown(false);
            onTutorialComplete?.();
          }}
        />
      ) : null}
      {form ? (
        <SceneForm
          scene={form.scene}
          checkConflict={checkConflict}
          setPaused={setPaused}
          onCancel={() => setForm(null)}
          onSave={(record) => {
            const next = applySceneForm(workingRef.current, record);
            setWorking(next);
            setForm(null);
            onScenesSave?.(next);
          }}
        />
      ) : null}
    </div>
  );
}
