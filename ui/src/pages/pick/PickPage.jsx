// The in-place correction bubble: the struck-through selection, the voice,
// describe, delete and close buttons, and the candidate chips, drawn on a
// bubble whose width springs open for every new selection.
import { useLayoutEffect, useMemo, useState } from 'preact/hooks';
import { usePayloadFeed } from '../../shared/payload-feed.js';
import { CloseIcon, MicIcon } from '../../shared/clip-icons.jsx';
import { FULL_WIDTH, START_WIDTH, UNIT_PX, bubblePaths, micScale, rowOpacity, rowWidthPx, springFrame } from './bubble.js';
import { createPickController } from './pick-controller.js';

const MODE_STATUS = { loading: '想候选中…', listening: '在听，说完停一下', transcribing: '识别中…', applying: '替换中…', idle: '' };

function PenIcon() {
  return (
    <svg width="15" height="15" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
      <path d="M4 20h4L19 9l-4-4L4 16v4z" />
      <path d="M13.5 6.5l4 4" />
    </svg>
  );
}

function BinIcon() {
  return (
    <svg width="15" height="15" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
      <path d="M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13" />
    </svg>
  );
}

// The width of the bubble, springing from 64 to 144 whenever seq changes. A
// layout effect, so a new selection is never painted at the previous width.
function useBubbleWidth(seq, open, reducedMotion, frames) {
  const [width, setWidth] = useState(reducedMotion ? FULL_WIDTH : START_WIDTH);
  useLayoutEffect(() => {
    if (!open) return undefined;
    if (reducedMotion) {
      setWidth(FULL_WIDTH);
      return undefined;
    }
    let spring = { x: START_WIDTH, v: 0 };
    let last = null;
    let pending = 0;
    setWidth(START_WIDTH);
    const tick = (time) => {
      const dt = last === null ? 0 : (time - last) / 1000;
      last = time;
      const next = springFrame(spring, dt);
      spring = next;
      setWidth(next.x);
      pending = next.done ? 0 : frames.request(tick);
    };
    pending = frames.request(tick);
    return () => pending && frames.cancel(pending);
  }, [seq, open, reducedMotion]);
  return width;
}

export function PickPage({ backend }) {
  const [state, setState] = useState(null);
  const controller = useMemo(
    () => createPickController({ invoke: backend.invoke, recordClip: backend.recordClip, now: backend.now, logger: backend.logger, onChange: setState }),
    [backend],
  );
  const view = state ?? controller.state;
  const { payload, candidates, mode, message, level, voiceKind, currentSeq } = view;
  const reducedMotion = backend.reducedMotion();
  const width = useBubbleWidth(currentSeq, !!payload, reducedMotion, backend.frames);

  usePayloadFeed(backend, controller, 'tiloma_get_pick', 'tiloma-pick-open');

  if (!payload) return <main class="page pick" data-page="pick" />;

  const { upper, lower, viewBox } = bubblePaths(width);
  const listening = mode === 'listening';
  const working = mode === 'loading' || mode === 'transcribing' || mode === 'applying';
  const chipsShown = candidates.length > 0;
  const status = MODE_STATUS[mode] ?? '';
  const rowStyle = { opacity: rowOpacity(width), width: `${rowWidthPx(width)}px` };
  const voiceButton = (kind) => {
    const active = listening && voiceKind === kind;
    return {
      class: `icon-button${active ? ' listening' : ''}`,
      disabled: working || (listening && voiceKind !== kind),
      onClick: () => controller.voice(kind),
      iconStyle: active ? { transform: `scale(${micScale(level)})` } : undefined,
    };
  };
  const mic = voiceButton('respeak');
  const pen = voiceButton('describe');

  return (
    <main class={`page pick${reducedMotion ? ' reduced-motion' : ''}`} data-page="pick">
      <div class="bubble" style={{ width: `${width * UNIT_PX}px` }}>
        <svg class="bubble-shape" width={width * UNIT_PX} height="160" viewBox={viewBox} preserveAspectRatio="none" aria-hidden="true">
          <path d={upper} />
          <path d={lower} />
        </svg>
        <div class="row said" style={rowStyle}>
          <span class="selected" title={payload.selected}>
            {payload.selected}
          </span>
          <span class={chipsShown && message ? 'status alert' : 'status'}>{chipsShown && message ? message : status}</span>
          <button type="button" class={mic.class} title={listening && voiceKind === 'respeak' ? '说完了' : '重说'} disabled={mic.disabled} onClick={mic.onClick}>
            <MicIcon size={15} style={mic.iconStyle} />
          </button>
          <button
            type="button"
            class={pen.class}
            title={listening && voiceKind === 'describe' ? '说完了' : '描述字形，比如「弓长张」「草字头的芊」'}
            aria-label={listening && voiceKind === 'describe' ? '说完了' : '描述'}
            disabled={pen.disabled}
            onClick={pen.onClick}
          >
            <span style={pen.iconStyle}>
              <PenIcon />
            </span>
          </button>
          <button type="button" class="icon-button" title="删除" disabled={mode !== 'idle'} onClick={() => controller.deleteSpan()}>
            <BinIcon />
          </button>
          <button type="button" class="icon-button" title="关闭" onClick={() => controller.close()}>
            <CloseIcon size={15} />
          </button>
        </div>
        <div class="row candidates" style={rowStyle}>
          {chipsShown ? (
            candidates.map((value, index) => (
              <button type="button" key={`${currentSeq}:${index}`} class={index === 0 ? 'chip first' : 'chip'} style={{ animationDelay: `${index * 60}ms` }} disabled={mode !== 'idle'} onClick={() => controller.chooseChip(index)}>
                {value}
              </button>
            ))
          ) : (
            <span class={message ? 'note alert' : 'note'}>{message || status}</span>
          )}
        </div>
      </div>
    </main>
  );
}
