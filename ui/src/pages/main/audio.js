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

  async function stopVadRecording() {
    try {
      return await invoke('stop_vad_recording');
    } catch (error) {
      logger.error(`Failed to stop VAD recording: ${errorText(error)}`);
      return undefined;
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

  // Opens an audio capture stream and closes it at once: true when access was given.
  async function requestMicrophonePermission() {
    try {
      const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
      for (const track of stream.getTracks()) track.stop();
      return true;
    } catch (error) {
      logger.error(`Microphone permission denied: ${mediaErrorText(error)}`);
      return false;
    }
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

  return { startVadRecording, stopVadRecording, preinitAudioCapture, checkMicrophonePermission, requestMicrophonePermission, listMicrophones };
}

function mediaErrorText(error) {
  if (error && typeof error === 'object' && typeof error.name === 'string' && typeof error.message === 'string') return `${error.name}: ${error.message}`;
  return errorText(error);
}

// The page-side state of one microphone capture (module "Recorder"). The
// audio stays in the back end. Callbacks: onRecordingStarted(),
// onRecordingStopped(), onError(message), onStatusChange(status).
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
    await audio.stopVadRecording();
    setStatus('idle');
    callbacks().onRecordingStopped?.();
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
