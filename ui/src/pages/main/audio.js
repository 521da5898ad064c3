// The page's audio module: the capture commands, each answering a plain value
// and logging its failure.
import { createLogger, invokeCommand } from '../../shared/logger.js';

function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}

// Input devices whose lower-cased name contains one of these are loopback,
// communication or virtual devices, left out of the microphone list.
export const EXCLUDED_MICROPHONE_NAMES = Object.freeze(['立体声混音', 'stereo mix', '混音', '通信', 'communication', '虚拟', 'virtual', 'cable output', 'vb-audio']);

const PERMISSION_STATES = ['granted', 'denied', 'prompt'];

// One web-view media device → {deviceId, label, kind}, or null when it is no
// usable microphone.
export function microphoneEntry(device) {
  if (device?.kind !== 'audioinput') return null;
  const name = typeof device.label === 'string' ? device.label : '';
  const lower = name.toLowerCase();
  if (EXCLUDED_MICROPHONE_NAMES.some((text) => lower.includes(text.toLowerCase()))) return null;
  const deviceId = typeof device.deviceId === 'string' ? device.deviceId : '';
  return { deviceId, label: name !== '' ? name : `麦克风 ${deviceId.slice(0, 8)}`, kind: 'audioinput' };
}

// navigator: the web view's (permissions and mediaDevices); tests hand in their own.
export function createAudioModule({ invoke = invokeCommand, logger = createLogger('Audio'), navigator = globalThis.navigator } = {}) {
  async function startVadRecording(sceneId) {
    try {
      await invoke('start_vad_recording', { sceneId });
      return true;
    } catch (error) {
      logger.error(`Failed to start VAD recording: ${errorText(error)}`);
      return false;
    }
  }

  // Never rejects: {error: null} after a clean stop, else {error: the text}.
  async function stopVadRecording() {
    try {
      await invoke('stop_vad_recording');
      return { error: null };
    } catch (error) {
      const text = errorText(error);
      logger.error(`Failed to stop VAD recording: ${text}`);
      return { error: text };
    }
  }

  async function preinitAudioCapture() {
    try {
      await invoke('preinit_audio_capture');
      return true;
    } catch (error) {
      logger.error(`Failed to pre-initialize audio capture: ${errorText(error)}`);
      return false;
    }
  }

  // "granted", "denied" or "prompt"; "prompt" also where the web view has no
  // permission interface (WebKitGTK) or the query fails.
  async function checkMicrophonePermission() {
    try {
      const status = await navigator?.permissions?.query?.({ name: 'microphone' });
      return PERMISSION_STATES.includes(status?.state) ? status.state : 'prompt';
    } catch {
      return 'prompt';
    }
  }

  // Opens an audio capture stream and closes it at once: {granted: true},
  // or {granted: false, cause, error} with the cause the web view gives.
  async function requestMicrophoneAccess() {
    try {
      const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
      for (const track of stream.getTracks()) track.stop();
      return { granted: true };
    } catch (error) {
      const text = mediaErrorText(error);
      logger.error(`Microphone permission denied: ${text}`);
      return { granted: false, cause: microphoneFailureCause(error), error: text };
    }
  }

  // True when access was given.
  async function requestMicrophonePermission() {
    return (await requestMicrophoneAccess()).granted;
  }

  async function listMicrophones() {
    try {
      const devices = await navigator.mediaDevices.enumerateDevices();
      return devices.map(microphoneEntry).filter((entry) => entry !== null);
    } catch (error) {
      logger.error(`Failed to enumerate devices: ${mediaErrorText(error)}`);
      return [];
    }
  }

  return { startVadRecording, stopVadRecording, preinitAudioCapture, checkMicrophonePermission, requestMicrophoneAccess, requestMicrophonePermission, listMicrophones };
}

const FAILURE_CAUSES = {
  NotAllowedError: 'denied',
  SecurityError: 'denied',
  NotFoundError: 'not-found',
  NotReadableError: 'not-readable',
  AbortError: 'not-readable',
};

// Why a capture stream could not be opened, by the web view's error name:
// "denied", "not-found" (no capture device), "not-readable" (the device
// would not open) or "other".
export function microphoneFailureCause(error) {
  const name = error && typeof error === 'object' ? error.name : undefined;
  return typeof name === 'string' && Object.hasOwn(FAILURE_CAUSES, name) ? FAILURE_CAUSES[name] : 'other';
}

function mediaErrorText(error) {
  if (error && typeof error === 'object' && typeof error.name === 'string' && typeof error.message === 'string') return `${error.name}: ${error.message}`;
  return errorText(error);
}

// The stop command's answer when the recording's last texts did not arrive
// in time: the preview text then holds only part of what was said.
const RECOGNITION_INCOMPLETE_TEXT = 'Recognition did not finish in time';

export const isRecognitionIncomplete = (error) => typeof error === 'string' && error.includes(RECOGNITION_INCOMPLETE_TEXT);

// The page-side state of one microphone capture (module "Recorder"). The
// audio stays in the back end. Callbacks: onRecordingStarted(),
// onRecordingStopped({incomplete}), onError(message), onStatusChange(status).
export function createRecorder({ audio, callbacks, logger = createLogger('Recorder') }) {
  let status = 'idle';

  function setStatus(next) {
    if (status === next) return;
    status = next;
    callbacks().onStatusChange?.(status);
  }

  async function start(sceneId) {
    try {
      if (!(await audio.startVadRecording(sceneId))) {
        callbacks().onError?.('启动录音失败');
        return false;
      }
      setStatus('recording');
      callbacks().onRecordingStarted?.();
      return true;
    } catch (error) {
      callbacks().onError?.(errorText(error));
      return false;
    }
  }

  async function stop() {
    if (status !== 'recording') {
      logger.info(`No active recording to stop, status is: ${status}`);
      return undefined;
    }
    const stopped = await audio.stopVadRecording();
    setStatus('idle');
    callbacks().onRecordingStopped?.({ incomplete: isRecognitionIncomplete(stopped?.error) });
    return undefined;
  }

  function cancel() {
    setStatus('idle');
  }

  return {
    start,
    stop,
    cancel,
    get status() {
      return status;
    },
    get isRecording() {
      return status === 'recording';
    },
  };
}
