import { expect, it } from 'vitest';
import { createPreviewModel } from '../../src/pages/preview/preview-model.js';
import { createFakeClock, recordingLogger } from './float-clock.js';

it('shows the sent text, fades out over 150 ms on hide and comes back on show', async () => {
  const clock = createFakeClock();
  const logger = recordingLogger();
  const model = createPreviewModel({ clock, logger });
  expect(model.state).toEqual({ text: '', visible: false, fading: false });
  model.events['preview-text-update']({ fullText: '你好 世界', segmentText: '世界' });
  expect(model.state).toEqual({ text: '你好 世界', visible: true, fading: false });
  model.events['preview-window-hide'](null);
  expect(model.state.fading).toBe(true);
  await clock.advance(149);
  expect(model.state.visible).toBe(true);
  await clock.advance(1);
  expect(model.state).toEqual({ text: '', visible: false, fading: false });
  model.events['preview-window-show'](null);
  expect(model.state).toEqual({ text: '', visible: true, fading: false });
  model.events['preview-text-update']({});
  expect(logger.lines).toEqual([{ level: 'warn', message: 'preview-text-update: ignored an update without fullText' }]);
});

it('a show during the fade-out keeps the window shown', async () => {
  const clock = createFakeClock();
  const model = createPreviewModel({ clock, logger: recordingLogger() });
  model.events['preview-text-update']({ fullText: 'a' });
  model.events['preview-window-hide'](null);
  model.events['preview-window-show'](null);
  await clock.advance(500);
  expect(model.state).toEqual({ text: 'a', visible: true, fading: false });
});
