// The first-use tour of the home page: three steps, each highlighting one
// element with a popover beside it. Finishing or skipping calls onComplete
// once; leaving the page before that stores nothing.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { useTranslation } from '../../shared/i18n.js';

export const TOUR_START_DELAY_MS = 500;

export const TOUR_STEPS = Object.freeze([
  {
    element: '#asr-model-button',
    title: '语音识别模型',
    description: 'Tiloma 内置的语音转文本模型，首次使用会自动下载。绿点表示模型已加载就绪，可直接使用',
    side: 'bottom',
  },
  {
    element: '#llm-config-button',
    title: 'AI 润色',
    description: '登录 Tiloma 账户后，可以对语音识别结果进行润色、翻译、总结等智能处理',
    side: 'bottom',
  },
  {
    element: '#scene-cards-area',
    title: '场景快捷键',
    description: '每个场景对应一个快捷键。按下快捷键即可开始录音，再次按下结束录音并输出文字',
    side: 'top',
  },
]);

const GAP = 12;
const POPOVER_WIDTH = 340;

function rectOf(selector) {
  const element = document.querySelector(selector);
  if (!element) return null;
  const { top, left, width, height } = element.getBoundingClientRect();
  return { top, left, width, height };
}

// Where the popover goes: beside the element on its side, else centred.
function popoverStyle(rect, side, popoverHeight) {
  if (!rect) return { top: '50%', left: '50%', transform: 'translate(-50%, -50%)' };
  const left = Math.min(Math.max(8, rect.left + rect.width / 2 - POPOVER_WIDTH / 2), Math.max(8, window.innerWidth - POPOVER_WIDTH - 8));
  const top = side === 'top' ? Math.max(8, rect.top - GAP - popoverHeight) : rect.top + rect.height + GAP;
  return { top: `${top}px`, left: `${left}px` };
}

export function GuidedTour({ onComplete, steps = TOUR_STEPS }) {
  const { t } = useTranslation();
  const [index, setIndex] = useState(null);
  const [rect, setRect] = useState(null);
  const [popoverHeight, setPopoverHeight] = useState(0);
  const done = useRef(false);
  const popover = useRef(null);
  const latest = useRef(onComplete);
  latest.current = onComplete;

  const complete = () => {
    if (done.current) return;
    done.current = true;
    setIndex(null);
    latest.current?.();
  };

  useEffect(() => {
    const timer = setTimeout(() => setIndex(0), TOUR_START_DELAY_MS);
    return () => clearTimeout(timer);
  }, []);

  const last = steps.length - 1;
  const next = () => (index >= last ? complete() : setIndex(index + 1));
  const previous = () => index > 0 && setIndex(index - 1);

  useLayoutEffect(() => {
    if (index === null) return undefined;
    const place = () => setRect(rectOf(steps[index].element));
    place();
    window.addEventListener('resize', place);
    window.addEventListener('scroll', place, true);
    return () => {
      window.removeEventListener('resize', place);
      window.removeEventListener('scroll', place, true);
    };
  }, [index]);

  useLayoutEffect(() => {
    if (popover.current) setPopoverHeight(popover.current.offsetHeight);
  });

  useEffect(() => {
    if (index === null) return undefined;
    const onKey = (event) => {
      if (event.key === 'ArrowRight') next();
      else if (event.key === 'ArrowLeft') previous();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [index]);

  if (index === null) return null;
  const step = steps[index];
  return (
    <div class="tm-tour" data-tour-step={index + 1}>
      {rect ? (
        <div class="tm-tour-highlight" style={{ top: `${rect.top - 4}px`, left: `${rect.left - 4}px`, width: `${rect.width + 8}px`, height: `${rect.height + 8}px` }} />
      ) : (
        <div class="tm-tour-overlay" />
      )}
      <div class="tm-tour-popover" role="dialog" aria-label={step.title} ref={popover} style={popoverStyle(rect, step.side, popoverHeight)}>
        <button type="button" class="tm-tour-skip" onClick={complete}>
          跳过
        </button>
        <div class="tm-tour-title">{step.title}</div>
        <div class="tm-tour-description">{step.description}</div>
        <div class="tm-tour-progress">{t('tour.progress', { current: index + 1, total: steps.length })}</div>
        <div class="tm-tour-footer">
          <button type="button" class="tm-tour-prev" disabled={index === 0} onClick={previous}>
            {t('tour.previous')}
          </button>
          <button type="button" class="tm-tour-next" onClick={next}>
            {index === last ? t('tour.done') : t('tour.next')}
          </button>
        </div>
      </div>
    </div>
  );
}
