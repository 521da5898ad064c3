// The modal form that adds or edits a scene: its shortcut, captured from the
// keyboard, and its prompt (a built-in type or a custom preset). A scene with
// a prompt of its own offers it as a first choice, selected; saving with any
// other choice drops it.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { getLlmPromptPresets, getPromptTypeLabel } from '../../shared/dictation-helpers.js';
import { useTranslation } from '../../shared/i18n.js';
import { splitShortcutLabel } from '../../shared/keys.js';
import { createLogger } from '../../shared/logger.js';
import { BUILT_IN_PROMPT_TYPES } from '../../shared/prompt-presets.js';
import { DropdownSelect } from './dropdown-select.jsx';
import { bareModifierName } from './shortcut-capture.js';
import { useModifierCapture } from './use-capture.js';

function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}

// The select's entry for the scene's own prompt; a preset name, typed into a
// text field, never holds a NUL.
export const OWN_PROMPT_OPTION = '\u0000ownPrompt';

const ownPromptOf = (scene) => (typeof scene?.customPrompt === 'string' && scene.customPrompt.trim() !== '' ? scene.customPrompt : null);
const initialChoice = (scene) => (ownPromptOf(scene) !== null ? OWN_PROMPT_OPTION : scene?.promptType || 'lightPolish');

export function ShortcutLabel({ shortcut, t }) {
  const { prefix, main } = splitShortcutLabel(shortcut, t);
  return (
    <span class="tm-shortcut-label">
      {prefix ? <small class="tm-shortcut-prefix">{prefix}</small> : null}
      <span class="tm-shortcut-main">{main}</span>
    </span>
  );
}

export function SceneForm({ scene, onSave, onCancel, checkConflict, setPaused, loadPresets = getLlmPromptPresets }) {
  const { t } = useTranslation();
  const logger = useMemo(() => createLogger('SceneForm'), []);
  const [shortcut, setShortcut] = useState(scene?.shortcut ?? '');
  // A prompt type, a custom preset's name or OWN_PROMPT_OPTION.
  const [promptType, setPromptType] = useState(initialChoice(scene));
  const [errors, setErrors] = useState({});
  const [captureConflict, setCaptureConflict] = useState('');
  const [customPresets, setCustomPresets] = useState({});

  useEffect(() => {
    setShortcut(scene?.shortcut ?? '');
    setPromptType(initialChoice(scene));
  }, [scene]);

  useEffect(() => {
    let wanted = true;
    loadPresets()
      .then((presets) => wanted && setCustomPresets(presets?.customPresets ?? {}))
      .catch((error) => logger.error(`Failed to load presets: ${errorText(error)}`));
    return () => {
      wanted = false;
    };
  }, []);

  const capture = useModifierCapture({
    setPaused,
    endOnBlur: true,
    onResult: (result, _target, stop) => {
      setShortcut(result);
      stop();
      setCaptureConflict(checkConflict?.(result, scene?.id) ?? '');
    },
  });

  // Matching runs whenever the form is not capturing, and after it closes.
  useEffect(() => {
    if (!capture.capturing) setPaused?.(false);
  }, [capture.capturing]);
  useEffect(() => () => setPaused?.(false), []);

  const ownPrompt = ownPromptOf(scene);
  const keepsOwnPrompt = ownPrompt !== null && promptType === OWN_PROMPT_OPTION;
  const options = [
    ...(ownPrompt !== null ? [{ id: OWN_PROMPT_OPTION, name: t('llmConfig.promptTypes.custom') }] : []),
    ...BUILT_IN_PROMPT_TYPES.map((id) => ({ id, name: getPromptTypeLabel(id, t, customPresets) })),
    ...Object.keys(customPresets ?? {}).map((name) => ({ id: name, name })),
  ];

  const submit = (event) => {
    event?.preventDefault();
    const text = shortcut.trim();
    if (text === '') {
      setErrors({ shortcut: t('sceneForm.shortcutRequired') });
      return;
    }
    const conflict = checkConflict?.(text, scene?.id);
    if (conflict) {
      setErrors({ conflict });
      return;
    }
    setErrors({});
    const record = {
      id: scene?.id ?? String(Date.now()),
      name: keepsOwnPrompt ? scene.name || t('llmConfig.promptTypes.custom') : getPromptTypeLabel(promptType, t, customPresets),
      shortcut: text,
      model: scene?.model ?? { modelId: '' },
      enabled: true,
      promptType: keepsOwnPrompt ? scene.promptType || 'lightPolish' : promptType,
    };
    if (keepsOwnPrompt) record.customPrompt = ownPrompt;
    onSave(record);
  };

  const shownError = errors.shortcut || errors.conflict || captureConflict;
  const held = capture.held.map((name) => bareModifierName(name));
  const fieldClass = ['tm-shortcut-field', shownError ? 'tm-field-error' : '', capture.capturing ? 'tm-field-capturing' : ''].filter(Boolean).join(' ');

  return (
    <div class="tm-modal-backdrop">
      <form class="tm-modal tm-scene-form" role="dialog" aria-modal="true" data-dialog="scene-form" onSubmit={submit}>
        <h2 class="tm-modal-title">{scene ? t('sceneForm.editScene') : t('sceneForm.addScene')}</h2>
        <label class="label">{t('sceneForm.shortcut')}</label>
        <button
          type="button"
          class={fieldClass}
          data-field="shortcut"
          onClick={() => {
            setErrors((old) => ({ ...old, shortcut: undefined }));
            capture.start();
          }}
        >
          {capture.capturing ? (
            <span>{held.length > 0 ? `${held.join(' + ')} + ...` : t('sceneForm.pressKey')}</span>
          ) : shortcut ? (
            <ShortcutLabel shortcut={shortcut} t={t} />
          ) : (
            <span class="tm-placeholder">{t('sceneForm.shortcutPlaceholder')}</span>
          )}
        </button>
        {shownError ? (
          <p class="tm-field-message" role="alert">
            {shownError}
          </p>
        ) : null}
        {shownError && !errors.shortcut ? <p class="tm-field-tip">{t('sceneForm.shortcutConflictTip')}</p> : null}
        <p class="tm-field-tip">{t('sceneForm.shortcutSupport')}</p>
        <label class="label">{t('llmConfig.scenePrompt')}</label>
        <DropdownSelect value={promptType} options={options} onChange={setPromptType} />
        <p class="tm-field-tip">{t(keepsOwnPrompt ? 'sceneForm.customPromptHint' : 'sceneForm.promptTypeHint')}</p>
        <div class="tm-modal-buttons">
          <button type="button" class="tm-button" onClick={onCancel}>
            {t('common.cancel')}
          </button>
          <button type="submit" class="tm-button tm-button-primary">
            {t('common.save')}
          </button>
        </div>
      </form>
    </div>
  );
}
