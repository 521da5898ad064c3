import { render } from 'preact';
import { recordClip } from '../../shared/clip-recorder.js';
import { createLogger, invokeCommand, listenEvent } from '../../shared/logger.js';
import { PickPage } from './PickPage.jsx';
import './style.css';

document.addEventListener('contextmenu', (event) => event.preventDefault());

const motionQuery = window.matchMedia('(prefers-reduced-motion: reduce)');

const backend = {
  invoke: invokeCommand,
  listen: listenEvent,
  recordClip: (options) => recordClip(options),
  now: () => performance.now(),
  logger: createLogger('pick'),
  reducedMotion: () => motionQuery.matches,
  frames: { request: (tick) => requestAnimationFrame(tick), cancel: (id) => cancelAnimationFrame(id) },
};

render(<PickPage backend={backend} />, document.getElementById('root'));
