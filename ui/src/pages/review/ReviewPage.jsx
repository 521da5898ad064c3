// The review window's view: the text with its marked span, the candidate
// popover, the footer actions and the toast. The state lives in the
// controller; this file only draws it and reads the selection.
import { useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { usePayloadFeed } from '../../shared/payload-feed.js';
import { MicIcon } from '../../shared/clip-icons.jsx';
import { DELETE_CHIP, createReviewController, fixBusy, isBusy, popoverPosition, trimSpan } from './review-controller.js';

const ZERO_WIDTH_SPACE = '\u200B';
const micScale = (level) => 1 + 0.35 * Math.min(1, level * 25);

// Offset of (node, offset) from the start of root, in UTF-16 code units of
// the text (the zero-width space of an empty mark does not count).
function offsetIn(root, node, offset) {
  const range = document.createRange();
  range.setStart(root, 0);
  range.setEnd(node, offset);
  return range.toString().replaceAll(ZERO_WIDTH_SPACE, '').length;
}

function Mic({ listening, level }) {
  return <MicIcon size={15} style={{ transform: `scale(${listening ? micScale(level) : 1})`, transition: 'transform 60ms linear' }} />;
}

export function ReviewPage({ backend }) {
  const [state, setState] = useState(null);
  const [position, setPosition] = useState(null);
  const textRef = useRef(null);
  const markRef = useRef(null);
  const controller = useMemo(
    () => createReviewController({ invoke: backend.invoke, recordClip: backend.recordClip, now: backend.now, logger: backend.logger, onChange: setState }),
    [backend],
  );
  const view = state ?? controller.state;
  const { payload, text, history, fix, appendMode, level, toast } = view;
  const busy = isBusy(view);

  usePayloadFeed(backend, controller, 'tiloma_get_review', 'tiloma-review-load');

  useLayoutEffect(() => {
    const mark = markRef.current;
    setPosition(fix && mark ? popoverPosition(window.innerWidth, mark.getBoundingClientRect()) : null);
  }, [fix, text]);

  function onMouseUp() {
    if (!controller.canSelect()) return;
    const selection = window.getSelection();
    const root = textRef.current;
    if (!selection || selection.rangeCount === 0 || selection.isCollapsed || !root) return;
    const range = selection.getRangeAt(0);
    if (!root.contains(range.startContainer) || !root.contains(range.endContainer)) return;
    const current = controller.state.text;
    const start = Math.min(current.length, offsetIn(root, range.startContainer, range.startOffset));
    const end = Math.min(current.length, offsetIn(root, range.endContainer, range.endOffset));
    const span = trimSpan(current, start, end);
    selection.removeAllRanges();
    if (span.end > span.start) controller.openFix(span.start, span.end);
  }

  function startDrag(event) {
    if (event.button !== 0 || event.target.closest('button')) return;
    backend.invoke('plugin:window|start_dragging').catch(() => {});
  }

  const chips = fix ? controller.chipsOf(fix) : [];
  const listeningFix = fix?.mode === 'listening';
  const listeningAppend = appendMode === 'listening';

  return (
    <main class="page review" data-page="review">
      <header class="review-header" data-drag-region onMouseDown={startDrag}>
        <span class="brand">Tiloma</span>
        <span class="hint">{fix ? '点候选替换，或点「重说」再说一遍 / 描述字形' : '划选写错的地方'}</span>
        <button type="button" class="close" title="放弃" disabled={appendMode !== 'idle'} onClick={() => controller.discard()}>
          ×
        </button>
      </header>

      <div class="review-text" ref={textRef} onMouseUp={onMouseUp}>
        {fix ? (
          <>
            {text.slice(0, fix.span.start)}
            <mark ref={markRef} class={fix.applied !== null ? 'span applied' : 'span'}>
              {text.slice(fix.span.start, fix.span.end) || ZERO_WIDTH_SPACE}
            </mark>
            {text.slice(fix.span.end)}
          </>
        ) : text ? (
          text
        ) : (
          <span class="muted placeholder">（空）</span>
        )}
      </div>

      {fix && position && (
        <div class="popover" style={{ left: `${position.left}px`, top: `${position.top}px` }} onMouseDown={(event) => event.preventDefault()}>
          {fix.mode === 'loading' && <div class="status">想候选中…</div>}
          {fix.mode === 'listening' && <div class="status">在听…说完停一下就好</div>}
          {fix.mode === 'transcribing' && <div class="status">识别中…</div>}
          {fix.error && <div class="error">{fix.error}</div>}
          {fix.mode === 'idle' && (
            <div class="chips">
              {chips.map((value, index) => {
                const revert = fix.applied !== null && index === 0;
                const deleteChip = fix.applied === null && index === chips.length - 1;
                const label = deleteChip ? DELETE_CHIP : revert ? `↩ ${value || '（空）'}` : value;
                return (
                  <button type="button" key={`${index}:${value}`} class={`chip${index === 0 ? ' first' : ''}${deleteChip ? ' delete' : ''}`} onClick={() => controller.chooseChip(index)}>
                    {label}
                  </button>
                );
              })}
            </div>
          )}
          <div class="actions">
            <button
              type="button"
              class={listeningFix ? 'respeak listening' : 'respeak'}
              disabled={fix.mode === 'loading' || fix.mode === 'transcribing'}
              onClick={() => controller.respeak()}
            >
              <Mic listening={listeningFix} level={level} />
              {listeningFix ? '说完了' : '重说'}
            </button>
            {fix.applied !== null ? (
              <button type="button" class="ghost keep" disabled={fixBusy(fix)} onClick={() => controller.keepApplied()}>
                就这样
              </button>
            ) : (
              <button type="button" class="ghost dismiss" disabled={busy} onClick={() => controller.dismissFix()}>
                算了
              </button>
            )}
          </div>
        </div>
      )}

      <footer class="review-footer">
        <button type="button" class="undo" disabled={history.length === 0 || busy} onClick={() => controller.undo()}>
          ↶ 撤销
        </button>
        <button type="button" class={listeningAppend ? 'append listening' : 'append'} disabled={!!fix || appendMode === 'transcribing'} onClick={() => controller.append()}>
          <Mic listening={listeningAppend} level={level} />
          {listeningAppend ? '说完了' : appendMode === 'transcribing' ? '识别中…' : '接着说'}
        </button>
        <span class="spacer" />
        <button type="button" class="send" disabled={busy || !payload} onClick={() => controller.send()}>
          发送
        </button>
      </footer>

      {toast && <div class="toast">{toast}</div>}
    </main>
  );
}
