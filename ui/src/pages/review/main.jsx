import { render } from 'preact';
import { recordClip } from '../../shared/clip-recorder.js';
import { createLogger, invokeCommand, listenEvent } from '../../shared/logger.js';
import { ReviewPage } from './ReviewPage.jsx';
import './style.css';

document.addEventListener('contextmenu', (event) => event.preventDefault());

const backend = {
  invoke: invokeCommand,
  listen: listenEvent,
  recordClip: (options) => recordClip(options),
  now: () => performance.now(),
  logger: createLogger('review'),
};

render(<ReviewPage backend={backend} />, document.getElementById('root'));
