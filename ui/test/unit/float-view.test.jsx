// @vitest-environment happy-dom
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { FloatPanel } from '../../src/pages/float/FloatPanel.jsx';
import { createFloatPanelModel } from '../../src/pages/float/panel-model.js';
import { changeLanguage } from '../../src/shared/i18n.js';
import { createFakeClock, memoryStorage, recordingLogger } from './float-clock.js';

let root;
let clock;
let model;

const helpers = { estimateTranscribeTime: (_, __, seconds) => ({ estimatedTime: seconds * 0.8 }), estimateLlmTime: () => ({ estimatedTime: 1 }) };
const noDrag = { pointerDown() {}, pointerMove() {}, pointerUp() {}, pointerCancel() {}, lostPointerCapture() {} };

function update(fields) {
  return { visible: true, status: 'recording', modelId: null, device: null, audioDuration: null, isTranscribing: null, skipLlm: null, ...fields };
}

const send = (name, payload) => act(() => model.events[name](payload));
const advance = async (ms) => {
  await act(() => clock.advance(ms));
};
const q = (selector) => root.querySelector(selector);

beforeEach(() => {
  changeLanguage('en');
  clock = createFakeClock();
  model = createFloatPanelModel({ invokeCommand: async () => null, logger: recordingLogger(), helpers, storage: memoryStorage(), clock });
  root = document.createElement('div');
  document.body.append(root);
  act(() => render(<FloatPanel model={model} drag={noDrag} />, root));
});

afterEach(() => {
  act(() => render(null, root));
  root.remove();
});

describe('float panel view', () => {
  it('draws nothing until the panel is shown', () => {
    expect(root.innerHTML).toBe('');
    send('float-panel-update', update({}));
    expect(q('.float-wrapper.pill-mode')).not.toBeNull();
  });

  const statuses = [
    [{ status: 'recording' }, 'Recording'],
    [{ status: 'transcribing' }, 'Transcribing'],
    [{ status: 'transcribing', skipLlm: true }, 'Transcribing (Skip LLM)'],
    [{ status: 'typing' }, 'Typing'],
    [{ status: 'buffered' }, 'Idle'],
  ];
  for (const [fields, text] of statuses) {
    it(`shows "${text}" for ${JSON.stringify(fields)}`, () => {
      send('float-panel-update', update(fields));
      expect(q('[data-testid=status-text]').textContent).toBe(text);
      expect(q('[data-testid=status-text]').getAttribute('title')).toBe(text);
    });
  }

  it('lights red while the microphone starts and green once recording started', () => {
    send('float-panel-update', update({}));
    expect(q('.light').className).toBe('light unavailable');
    send('recording-started', null);
    expect(q('.light').className).toBe('light ready');
  });

  it('draws the fill and no drag handle while transcribing, and centres the status otherwise', () => {
    send('float-panel-update', update({}));
    expect(q('.drag-handle')).not.toBeNull();
    expect(q('.progress-fill')).toBeNull();
    expect(q('.voice-bars')).not.toBeNull();
    send('float-panel-update', update({ status: 'transcribing', isTranscribing: true, modelId: 'm', device: 'GPU', audioDuration: 10 }));
    expect(q('.drag-handle')).toBeNull();
    expect(q('.progress-fill')).not.toBeNull();
    expect(q('.pill-content.centered-status')).not.toBeNull();
    expect(q('.voice-bars')).toBeNull();
  });

  it('leaves the pill out while the window grows for the first partial result, then fuses it to the preview', async () => {
    send('float-panel-update', update({}));
    send('streaming-partial-update', { segmentIndex: 0, version: 1, text: 'one two' });
    expect(q('.pill')).toBeNull();
    expect(q('.float-wrapper.expanded-mode [data-testid=preview-text]').textContent).toBe('');
    await advance(30);
    expect(q('.pill.fused')).not.toBeNull();
    expect(q('[data-testid=preview-text]').textContent).toBe('one two');
    expect(q('[data-testid=preview-text]').className).toContain('preview-medium');
    expect(q('[data-testid=word-count]').textContent).toBe('2');
    expect(q('.collapse-toggle').disabled).toBe(false);
  });

  it('keeps the preview closed when the stored choice says so, with an active toggle and badge', async () => {
    model = createFloatPanelModel({
      invokeCommand: async () => null,
      logger: recordingLogger(),
      helpers,
      storage: memoryStorage({ 'murvane-preview-collapsed': 'true' }),
      clock,
    });
    act(() => render(<FloatPanel model={model} drag={noDrag} />, root));
    send('float-panel-update', update({}));
    send('streaming-text-update', { displayText: 'hello' });
    expect(q('.float-wrapper.pill-mode')).not.toBeNull();
    expect(q('[data-testid=preview-text]')).toBeNull();
    expect(q('.word-count').className).toBe('word-count');
    expect(q('.collapse-toggle').getAttribute('title')).toBe('Expand preview');
  });

  it('shows the error pill in front of the normal view', () => {
    send('float-panel-update', update({}));
    send('llm-error', { error: 'ETIMEDOUT', originalTextOutput: true });
    expect(q('.pill[data-status]')).toBeNull();
    expect(q('.error-main').textContent).toBe('AI error（Request timeout）');
  });

  it.each([
    [true, 'Not pasted · kept in History'],
    [false, 'Not pasted'],
  ])('says an incomplete recognition was not pasted (kept %s)', (textKept, sub) => {
    send('float-panel-update', update({ status: 'transcribing' }));
    send('recognition-incomplete', { textKept });
    expect(q('.pill[data-status]')).toBeNull();
    expect([q('.error-main').textContent, q('.error-sub').textContent]).toEqual(['Recognition incomplete', sub]);
  });
});
