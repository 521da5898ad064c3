// The float panel's view: draws the model's state, hands pointer and button
// input back to the model and the drag.
import { useLayoutEffect, useRef } from 'preact/hooks';
import { countWords } from '../../shared/dictation-helpers.js';
import { useTranslation } from '../../shared/i18n.js';
import { useViewState } from '../../shared/view-store.js';
import { llmErrorLine } from './llm-error.js';

const VOICE_BARS = 5;

function statusKey(panel) {
  switch (panel.status) {
    case 'recording':
      return 'transcribe.status.recording';
    case 'transcribing':
      return panel.skipLlm === true ? 'transcribe.status.transcribingSkipLlm' : 'transcribe.status.transcribing';
    case 'typing':
      return 'transcribe.status.typing';
    default:
      return 'transcribe.status.idle';
  }
}

function DragHandle({ drag, t }) {
  return (
    <div
      class="drag-handle"
      title={t('transcribe.dragToMove')}
      onPointerDown={(e) => drag.pointerDown(e)}
      onPointerMove={(e) => drag.pointerMove(e)}
      onPointerUp={(e) => drag.pointerUp(e)}
      onPointerCancel={(e) => drag.pointerCancel(e)}
      onLostPointerCapture={(e) => drag.lostPointerCapture(e)}
    >
      {Array.from({ length: 6 }, (_, i) => (
        <span key={i} class="grip-dot" />
      ))}
    </div>
  );
}

// main and sub: the pill's two lines.
function ErrorPill({ state, model, t, main, sub }) {
  return (
    <div class={`float-wrapper error-mode${state.isHiding ? ' hiding' : ''}`}>
      <div class="pill error-pill" data-testid="error-pill">
        <span class="light error" />
        <div class="error-lines">
          <span class="error-main">{main}</span>
          <span class="error-sub">{sub}</span>
        </div>
        <button type="button" class="confirm-button" title={t('transcribe.confirmError')} aria-label={t('transcribe.confirmError')} onClick={() => model.dismissError()}>
          <svg viewBox="0 0 16 16" aria-hidden="true">
            <path d="M3.5 8.5l3 3 6-7" />
          </svg>
        </button>
      </div>
    </div>
  );
}

function Chevron({ up }) {
  return (
    <svg viewBox="0 0 16 16" aria-hidden="true">
      <path d={up ? 'M4 10l4-4 4 4' : 'M4 6l4 4 4-4'} />
    </svg>
  );
}

export function FloatPanel({ model, drag }) {
  const { t } = useTranslation();
  const state = useViewState(model);
  const previewRef = useRef(null);

  useLayoutEffect(() => {
    const element = previewRef.current;
    if (element) element.scrollTop = element.scrollHeight;
  }, [state.previewText, state.textVisible]);

  if (state.llmError.visible) {
    return <ErrorPill state={state} model={model} t={t} main={llmErrorLine(t, state.llmError.error)} sub={t('transcribe.status.llmErrorOriginalOutput')} />;
  }
  if (state.recognitionIncomplete.visible) {
    const sub = state.recognitionIncomplete.textKept ? 'transcribe.status.recognitionIncompleteKept' : 'transcribe.status.recognitionIncompleteNotPasted';
    return <ErrorPill state={state} model={model} t={t} main={t('transcribe.status.recognitionIncomplete')} sub={t(sub)} />;
  }
  const { panel } = state;
  if (!panel.visible) return null;

  const recording = panel.status === 'recording';
  const transcribing = panel.status === 'transcribing';
  const showPreview = (!state.previewCollapsed || state.isExpandingWindow) && (state.previewVisible || state.isExpandingWindow);
  const hasContent = state.previewVisible && state.previewText !== '';
  const readiness = state.isMicrophoneInitializing ? 'unavailable' : 'ready';
  const statusText = t(statusKey(panel));
  const toggleLabel = state.previewCollapsed ? t('transcribe.expandPreview') : t('transcribe.collapsePreview');

  return (
    <div class={`float-wrapper ${showPreview ? 'expanded-mode' : 'pill-mode'}${state.isHiding ? ' hiding' : ''}`}>
      {showPreview && (
        <>
          <div ref={previewRef} class={`preview-text preview-${model.previewHeight()}`} data-testid="preview-text">
            {state.textVisible ? state.previewText : ''}
          </div>
          <div class="divider" />
        </>
      )}
      {!state.pillHidden && (
        <div class={`pill${showPreview ? ' fused' : ''}`} data-status={panel.status}>
          {transcribing && <div class="progress-fill" data-testid="progress-fill" style={{ transform: `scaleX(${state.progress / 100})` }} />}
          {!transcribing && <DragHandle drag={drag} t={t} />}
          <div class={`pill-content${recording ? '' : ' centered-status'}`}>
            <span class={`light ${readiness}`} />
            <span class={`status-text ${readiness}`} title={statusText} data-testid="status-text">
              {statusText}
            </span>
            {recording && (
              <>
                <div class={`voice-bars${state.voiceDetected ? ' active' : ''}${state.isMicrophoneInitializing ? ' initializing' : ''}`} data-testid="voice-bars">
                  {Array.from({ length: VOICE_BARS }, (_, i) => (
                    <span key={i} class="bar" />
                  ))}
                </div>
                <div class="actions">
                  <button type="button" class="reset-button" title={t('transcribe.resetPosition')} aria-label={t('transcribe.resetPosition')} onClick={() => model.resetPosition()}>
                    <svg viewBox="0 0 16 16" aria-hidden="true">
                      <path d="M3 8a5 5 0 1 0 1.5-3.5M3 3v2.5h2.5" />
                    </svg>
                  </button>
                  <button
                    type="button"
                    class="collapse-toggle"
                    disabled={!hasContent}
                    title={hasContent ? toggleLabel : t('transcribe.noPreviewContent')}
                    aria-label={toggleLabel}
                    onClick={() => model.toggleCollapse()}
                  >
                    <Chevron up={state.previewCollapsed} />
                  </button>
                  <span class={`word-count${hasContent ? '' : ' empty'}`} data-testid="word-count">
                    {countWords(state.previewText)}
                  </span>
                </div>
              </>
            )}
          </div>
        </div>
      )}
    </div>
  );
}
