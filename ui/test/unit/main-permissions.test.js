import { describe, expect, it } from 'vitest';
import { createAudioModule, isRecognitionIncomplete, microphoneEntry, microphoneFailureCause } from '../../src/pages/main/audio.js';
import { createPermissionFlow, createPermissionsModule } from '../../src/pages/main/permissions.js';
import { createInProcessBackend, silentLogger } from './main-backend.js';

// A web view's navigator: permission state (or null for no permission
// interface), whether capture is given, and the enumerated devices.
// grants: true, or the name of the error capture fails with (false: NotAllowedError).
function fakeNavigator({ state = 'prompt', grants = true, devices = [] } = {}) {
  const media = { asked: 0, opened: 0, stopped: 0 };
  const navigator = {
    permissions: state === null ? undefined : { query: async ({ name }) => (name === 'microphone' ? { state } : Promise.reject(new TypeError('bad name'))) },
    mediaDevices: {
      getUserMedia: async (constraints) => {
        media.asked += 1;
        if (grants !== true) throw Object.assign(new Error(grants === false ? 'Permission denied' : 'Requested device not found'), { name: grants === false ? 'NotAllowedError' : grants });
        media.opened += 1;
        media.constraints = constraints;
        return { getTracks: () => [{ stop: () => (media.stopped += 1) }, { stop: () => (media.stopped += 1) }] };
      },
      enumerateDevices: async () => devices,
    },
  };
  return { navigator, media };
}

const input = (label, deviceId = `id-${label}`) => ({ kind: 'audioinput', label, deviceId });

describe('microphone list', () => {
  const cases = [
    { label: 'Built-in Microphone', kept: true },
    { label: 'Stereo Mix (Realtek)', kept: false },
    { label: '立体声混音', kept: false },
    { label: '耳机混音器', kept: false },
    { label: '通信设备', kept: false },
    { label: 'Headset (Communication)', kept: false },
    { label: 'Built-in COMMUNICATION mic', kept: false },
    { label: '虚拟声卡', kept: false },
    { label: 'My VirTual Device', kept: false },
    { label: 'CABLE Output (VB-Audio Virtual Cable)', kept: false },
    { label: 'VB-Audio Point', kept: false },
    { label: 'Loopback Audio', kept: true },
  ];
  for (const { label, kept } of cases) {
    it(`${label}: ${kept ? 'kept' : 'dropped'}`, () => expect(microphoneEntry(input(label)) !== null).toBe(kept));
  }

  it('an empty name passes with the Chinese fallback label; other kinds are no microphones', () => {
    expect(microphoneEntry({ kind: 'audioinput', label: '', deviceId: '0123456789abcdef' })).toEqual({ deviceId: '0123456789abcdef', label: '麦克风 01234567', kind: 'audioinput' });
    expect(microphoneEntry({ kind: 'audiooutput', label: 'Speakers', deviceId: 'x' })).toBeNull();
    expect(microphoneEntry({ kind: 'videoinput', label: 'Camera', deviceId: 'y' })).toBeNull();
  });

  it('lists in enumeration order and answers an empty list when enumeration fails', async () => {
    const { navigator } = fakeNavigator({ devices: [input('B'), { kind: 'videoinput', label: 'Cam' }, input('Virtual A'), input('A')] });
    const { logger, lines } = silentLogger();
    const audio = createAudioModule({ invoke: async () => null, logger, navigator });
    expect((await audio.listMicrophones()).map((entry) => entry.label)).toEqual(['B', 'A']);
    navigator.mediaDevices.enumerateDevices = async () => {
      throw new Error('gone');
    };
    expect(await audio.listMicrophones()).toEqual([]);
    expect(lines.at(-1)).toEqual({ level: 'error', message: 'Failed to enumerate devices: Error: gone' });
  });
});

describe('microphone permission', () => {
  it('reports the state, and "prompt" without a permission interface or when the query fails', async () => {
    const states = [];
    for (const state of ['granted', 'denied', 'prompt', null]) {
      states.push(await createAudioModule({ navigator: fakeNavigator({ state }).navigator }).checkMicrophonePermission());
    }
    const failing = fakeNavigator().navigator;
    failing.permissions.query = async () => {
      throw new TypeError('microphone is not a valid permission name');
    };
    states.push(await createAudioModule({ navigator: failing }).checkMicrophonePermission());
    expect(states).toEqual(['granted', 'denied', 'prompt', 'prompt', 'prompt']);
  });

  it('a request opens audio only and stops every track at once; a refusal answers false', async () => {
    const { navigator, media } = fakeNavigator();
    const { logger, lines } = silentLogger();
    expect(await createAudioModule({ navigator, logger }).requestMicrophonePermission()).toBe(true);
    expect([media.constraints, media.opened, media.stopped]).toEqual([{ audio: true }, 1, 2]);
    expect(await createAudioModule({ navigator: fakeNavigator({ grants: false }).navigator, logger }).requestMicrophonePermission()).toBe(false);
    expect(await createAudioModule({ navigator: {}, logger }).requestMicrophonePermission()).toBe(false);
    expect(lines.map((line) => line.message)).toEqual(['Microphone permission denied: NotAllowedError: Permission denied', expect.stringMatching(/^Microphone permission denied: TypeError/)]);
  });
});

describe('what a failed capture reports', () => {
  it.each([
    ['NotAllowedError', 'denied'],
    ['SecurityError', 'denied'],
    ['NotFoundError', 'not-found'],
    ['NotReadableError', 'not-readable'],
    ['AbortError', 'not-readable'],
    ['OverconstrainedError', 'other'],
    ['TypeError', 'other'],
  ])('%s → %s', (name, cause) => expect(microphoneFailureCause(Object.assign(new Error('x'), { name }))).toBe(cause));

  it('answers the cause with the browser text, and "other" for what is no error record', async () => {
    const { logger } = silentLogger();
    const audio = createAudioModule({ navigator: fakeNavigator({ grants: 'NotFoundError' }).navigator, logger });
    expect(await audio.requestMicrophoneAccess()).toEqual({ granted: false, cause: 'not-found', error: 'NotFoundError: Requested device not found' });
    expect(microphoneFailureCause('gone')).toBe('other');
    expect(microphoneFailureCause(null)).toBe('other');
  });
});

describe('stopping a recording', () => {
  it('never rejects: a clean stop answers no error, a failed one its text, and only the time-out counts as incomplete', async () => {
    const { logger, lines } = silentLogger();
    const answers = [null, 'Recognition did not finish in time; the text of the recording is incomplete', 'No active recording'];
    const invoke = async () => {
      const answer = answers.shift();
      if (answer !== null) throw answer;
      return null;
    };
    const audio = createAudioModule({ invoke, logger });
    const results = [await audio.stopVadRecording(), await audio.stopVadRecording(), await audio.stopVadRecording()];
    expect(results.map((result) => [result.error, isRecognitionIncomplete(result.error)])).toEqual([
      [null, false],
      ['Recognition did not finish in time; the text of the recording is incomplete', true],
      ['No active recording', false],
    ]);
    expect(lines.map((line) => line.message)).toEqual([
      'Failed to stop VAD recording: Recognition did not finish in time; the text of the recording is incomplete',
      'Failed to stop VAD recording: No active recording',
    ]);
  });
});

describe('permissions module', () => {
  it('a failed query counts as granted, a failed request as refused, a failed reset is only logged', async () => {
    const backend = createInProcessBackend();
    const { logger, lines } = silentLogger();
    const permissions = createPermissionsModule({ invoke: backend.invoke, logger });
    backend.state.accessibility = false;
    expect([await permissions.checkAccessibilityPermission(), await permissions.requestAccessibilityPermission()]).toEqual([false, false]);
    for (const command of ['check_accessibility_permission', 'request_accessibility_permission', 'reset_input_monitoring_permission']) backend.fail(command, 'bridge down');
    expect([await permissions.checkAccessibilityPermission(), await permissions.requestAccessibilityPermission(), await permissions.resetInputMonitoringPermission()]).toEqual([true, false, undefined]);
    expect(lines.map((line) => line.message)).toEqual([
      'checkAccessibilityPermission failed: bridge down',
      'requestAccessibilityPermission failed: bridge down',
      'resetInputMonitoringPermission failed: bridge down',
    ]);
  });
});

// The flow over the fake back end's command table, with the key-hook commands.
function flowOn({ navigator = fakeNavigator({ state: 'granted' }).navigator, accessibility = true } = {}) {
  const backend = createInProcessBackend();
  backend.state.accessibility = accessibility;
  const { logger, lines } = silentLogger();
  const toasts = [];
  const changes = [];
  const flow = createPermissionFlow({
    permissions: createPermissionsModule({ invoke: backend.invoke, logger }),
    audio: createAudioModule({ invoke: backend.invoke, logger, navigator }),
    keyhook: {
      isListening: () => backend.invoke('plugin:keyhook|is_listening'),
      startListen: () => backend.invoke('plugin:keyhook|start_listen'),
    },
    logger,
    toast: (record) => toasts.push(record),
    t: (key) => key,
    onChange: (flags) => changes.push(flags),
  });
  return { backend, flow, lines, toasts, changes };
}

describe('first-run checks', () => {
  const cases = [
    { name: 'granted', nav: { state: 'granted' }, dialog: false, requests: 0 },
    { name: 'denied', nav: { state: 'denied' }, dialog: true, requests: 0 },
    { name: 'prompt and given', nav: { state: 'prompt' }, dialog: false, requests: 1 },
    { name: 'prompt and refused', nav: { state: 'prompt', grants: false }, dialog: true, requests: 1 },
    { name: 'no permission interface (WebKitGTK) and given', nav: { state: null }, dialog: false, requests: 1 },
    { name: 'no permission interface and no capture device', nav: { state: null, grants: 'NotFoundError' }, dialog: true, requests: 1, cause: 'not-found' },
  ];
  for (const { name, nav, dialog, requests, cause = dialog ? 'denied' : null } of cases) {
    it(`microphone ${name}`, async () => {
      const { navigator, media } = fakeNavigator(nav);
      const { flow } = flowOn({ navigator });
      await flow.runFirstChecks();
      expect(flow.flags).toMatchObject({ microphoneChecked: true, microphoneDialogOpen: dialog, microphoneDenied: dialog, accessibilityChecked: true, accessibilityBanner: false });
      expect(flow.flags.microphoneFailure?.cause ?? null).toBe(cause);
      expect(media.asked).toBe(requests);
    });
  }

  it('run once per page life; missing accessibility shows the banner', async () => {
    const { flow, backend } = flowOn({ accessibility: false });
    await Promise.all([flow.runFirstChecks(), flow.runFirstChecks()]);
    await flow.runFirstChecks();
    expect(backend.callsOf('check_accessibility_permission')).toHaveLength(1);
    expect(flow.flags.accessibilityBanner).toBe(true);
  });
});

describe('banners and the focus re-check', () => {
  it('a grant noticed on focus hides the banner, asks for a restart and starts listening', async () => {
    const { flow, backend } = flowOn({ accessibility: false });
    await flow.runFirstChecks();
    await flow.windowFocused();
    expect(flow.flags).toMatchObject({ accessibilityBanner: true, restartDialog: false });
    backend.state.accessibility = true;
    await flow.windowFocused();
    expect(flow.flags).toMatchObject({ accessibilityBanner: false, restartDialog: true });
    expect(backend.steps().filter((step) => step.startsWith('plugin:keyhook'))).toEqual(['plugin:keyhook|is_listening', 'plugin:keyhook|start_listen']);
  });

  it('a failed listening restart is logged and leaves the key-hook banner to the plugin', async () => {
    const { flow, backend, lines } = flowOn();
    flow.listenFailed();
    backend.fail('plugin:keyhook|start_listen', 'tap refused');
    await flow.windowFocused();
    expect(flow.flags).toMatchObject({ keyhookBanner: true, restartDialog: false });
    expect(lines.at(-1)).toEqual({ level: 'error', message: 'Failed to restart keyhook: tap refused' });
    flow.listenStarted();
    expect(flow.flags.keyhookBanner).toBe(false);
  });

  it('the key-hook banner, focused while not listening, restarts listening and asks for a restart', async () => {
    const { flow, backend } = flowOn();
    flow.listenFailed();
    await flow.windowFocused();
    expect(flow.flags).toMatchObject({ keyhookBanner: true, restartDialog: true });
    expect(backend.state.keyhookListening).toBe(true);
  });

  it('authorizing the key-hook banner without accessibility swaps it for the accessibility banner', async () => {
    const { flow, backend } = flowOn({ accessibility: false });
    flow.listenFailed();
    await flow.authorizeKeyhook();
    expect(flow.flags).toMatchObject({ keyhookBanner: false, accessibilityBanner: true });
    expect(backend.callsOf('reset_input_monitoring_permission')).toHaveLength(0);
    backend.state.accessibility = true;
    flow.listenFailed();
    await flow.authorizeKeyhook();
    expect(backend.steps().slice(-3)).toEqual(['check_accessibility_permission', 'reset_input_monitoring_permission', 'plugin:keyhook|start_listen']);
  });

  it('a refused paste shows the banner again after a dismiss, with a toast each time', () => {
    const { flow, toasts } = flowOn();
    flow.accessibilityDenied();
    flow.dismissAccessibility();
    expect(flow.flags.accessibilityBanner).toBe(false);
    flow.accessibilityDenied();
    expect(flow.flags.accessibilityBanner).toBe(true);
    expect(toasts).toEqual([
      { type: 'warning', title: 'accessibility.pasteFailedToast' },
      { type: 'warning', title: 'accessibility.pasteFailedToast' },
    ]);
  });
});
