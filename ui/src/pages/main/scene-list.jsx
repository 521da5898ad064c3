// The settings page's "Scenes" tab: every scene in stored order, with the
// shortcut changed in place, move up, edit, delete and add. Every change is
// handed whole to onSave.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { getLlmPromptPresets, getScenePromptLabel } from '../../shared/dictation-helpers.js';
import { useTranslation } from '../../shared/i18n.js';
import { sameShortcut } from '../../shared/keys.js';
import { createLogger } from '../../shared/logger.js';
import { BUILT_IN_PROMPT_TYPES } from '../../shared/prompt-presets.js';
import { ConfirmDialog, ShortcutErrorDialog } from './scene-dialogs.jsx';
import { applySceneForm, moveSceneUp, removeScene, setSceneShortcut } from './scene-edit.js';
import { SceneForm, ShortcutLabel } from './scene-form.jsx';
import { bareModifierName } from './shortcut-capture.js';
import { useModifierCapture } from './use-capture.js';

function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}

export function SceneList({ scenes = [], onSave, checkConflict, tryRegisterShortcut, setPaused, isRecording = false, loadPresets = getLlmPromptPresets }) {
  const { t } = useTranslation();
  const logger = useMemo(() => createLogger('SceneList'), []);
  const [working, setWorking] = useState(scenes);
  const [form, setForm] = useState(null);
  const [shortcutError, setShortcutError] = useState(null);
  const [deleting, setDeleting] = useState(null);
  const [customPresets, setCustomPresets] = useState({});

  useEffect(() => setWorking(scenes), [scenes]);

  useEffect(() => {
    let wanted = true;
    loadPresets()
      .then((presets) => wanted && setCustomPresets(presets?.customPresets ?? {}))
      .catch((error) => logger.error(`Failed to load custom presets: ${errorText(error)}`));
    return () => {
      wanted = false;
    };
  }, []);

  const save = (next) => {
    setWorking(next);
    onSave?.(next);
  };

  const labelOf = (scene) => getScenePromptLabel(scene.promptType, scene.customPrompt, t, customPresets);

  const workingRef = useRef(working);
  workingRef.current = working;
  const capture = useModifierCapture({
    setPaused,
    endOnBlur: false,
    onTimeout: () => logger.info('[handleShortcutClick] 录制超时，自动取消'),
    onIgnored: (key) => logger.debug(`无法识别的按键: ${key}`),
    onResult: async (result, sceneId, stop) => {
      const scene = workingRef.current.find((item) => item.id === sceneId);
      if (!scene) return;
      logger.debug(`${result.includes('+') ? '组合键录制完成: ' : '单键录制完成: '}${result}`);
      if (sameShortcut(result, scene.shortcut)) return stop();
      const conflict = checkConflict?.(result, sceneId);
      if (conflict) {
        stop();
        setShortcutError({ shortcut: result, errorType: 'occupied', errorMessage: conflict });
        return undefined;
      }
      let answer;
      try {
        answer = await tryRegisterShortcut?.(result, sceneId);
      } catch (error) {
        answer = { success: false, errorType: 'unknown', error: errorText(error) };
      }
      stop();
      if (answer && answer.success === false) {
        setShortcutError({ shortcut: result, errorType: answer.errorType ?? 'unknown', errorMessage: answer.error ?? '' });
        return undefined;
      }
      save(setSceneShortcut(workingRef.current, sceneId, result));
      return undefined;
    },
  });

  const startCapture = (scene) => {
    if (isRecording || capture.target === scene.id) return;
    logger.debug(`[handleShortcutClick] 开始录制快捷键: ${scene.id}`);
    capture.start(scene.id);
  };

  return (
    <section class="tm-scene-list" data-view="scene-list">
      <div class="tm-row-between">
        <h2 class="tm-section-title">{t('sceneList.title')}</h2>
        <button type="button" class="tm-button tm-button-primary" data-action="add-scene" onClick={() => setForm({ scene: null })}>
          {t('sceneList.addScene')}
        </button>
      </div>
      {working.length === 0 ? (
        <div class="tm-empty" data-empty="scenes">
          <div class="tm-empty-icon">🎤</div>
          <p>{t('sceneList.noScenes')}</p>
          <p class="tm-muted">{t('sceneList.noScenesHint')}</p>
        </div>
      ) : (
        <ul class="tm-scene-rows">
          {working.map((scene, index) => {
            const capturing = capture.target === scene.id;
            const locked = isRecording && !capturing;
            const label = labelOf(scene);
            const held = capture.held.map((name) => bareModifierName(name));
            return (
              <li class="tm-scene-row" key={scene.id} data-scene-id={scene.id}>
                <button
                  type="button"
                  class={`tm-keycap tm-keycap-small${capturing ? ' tm-keycap-listening' : ''}${locked ? ' tm-keycap-locked' : ''}`}
                  data-shortcut-capture=""
                  title={capturing ? t('home.pressAnyKey') : locked ? t('sceneList.cannotChangeWhileRecording') : t('sceneList.clickToChangeShortcut')}
                  aria-disabled={locked}
                  onClick={() => !locked && startCapture(scene)}
                >
                  {capturing ? (
                    <span>{held.length > 0 ? held.map((name) => `${name} + `).join('') : t('sceneList.pressKey')}</span>
                  ) : (
                    <ShortcutLabel shortcut={scene.shortcut} t={t} />
                  )}
                </button>
                <div class="tm-scene-text">
                  <div class="tm-scene-title">{label || t('sceneList.selectPrompt')}</div>
                  {BUILT_IN_PROMPT_TYPES.includes(scene.promptType) ? <div class="tm-muted">{t(`llmConfig.promptTypeDescs.${scene.promptType}`)}</div> : null}
                </div>
                <div class="tm-scene-actions">
                  {index > 0 ? (
                    <button type="button" class="tm-icon-button" data-action="move-up" title={t('sceneList.moveUp')} aria-label={t('sceneList.moveUp')} onClick={() => save(moveSceneUp(working, index))}>
                      ↑
                    </button>
                  ) : null}
                  <button type="button" class="tm-icon-button" data-action="edit" title={t('sceneList.clickToEdit')} aria-label={t('sceneList.clickToEdit')} onClick={() => setForm({ scene })}>
                    ✎
                  </button>
                  <button
                    type="button"
                    class="tm-icon-button"
                    data-action="delete"
                    title={t('sceneList.deleteScene')}
                    aria-label={t('sceneList.deleteScene')}
                    onClick={() => setDeleting({ sceneId: scene.id, sceneName: label || t('sceneList.defaultSceneName') })}
                  >
                    ✕
                  </button>
                </div>
              </li>
            );
          })}
        </ul>
      )}
      <p class="tm-hint">{t('sceneList.hint')}</p>
      {form ? (
        <SceneForm
          scene={form.scene}
          checkConflict={checkConflict}
          setPaused={setPaused}
          loadPresets={loadPresets}
          onCancel={() => setForm(null)}
          onSave={(record) => {
            setForm(null);
            save(applySceneForm(working, record));
          }}
        />
      ) : null}
      <ShortcutErrorDialog isOpen={shortcutError !== null} {...(shortcutError ?? {})} onClose={() => setShortcutError(null)} />
      <ConfirmDialog
        isOpen={deleting !== null}
        title={t('sceneList.deleteConfirmTitle')}
        message={deleting ? t('sceneList.deleteConfirmMessage', { name: deleting.sceneName }) : ''}
        confirmText={t('sceneList.delete')}
        cancelText={t('common.cancel')}
        onCancel={() => setDeleting(null)}
        onConfirm={() => {
          save(removeScene(working, deleting.sceneId));
          setDeleting(null);
        }}
      />
    </section>
  );
}
