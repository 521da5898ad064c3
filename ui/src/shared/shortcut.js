// The main window's shortcut matcher: turns the key-hook's global key events
// into scene triggers, and keeps the plugin's block rule in step with the
// registered shortcuts. Everything runs on the page's one event loop.

import { useEffect, useRef } from 'preact/hooks';
import { formatShortcut, keyNameFromRawCode, parseShortcut, sameShortcut } from './keys.js';
import { createLogger, invokeCommand } from './logger.js';

export const SINGLE_KEY_WAIT_MS = 100;
export const DOUBLE_TAP_MS = 300;
export const SAME_SCENE_GUARD_MS = 500;
export const RESUME_DELAY_MS = 300;

const EVENT_TYPES = new Set(['down', 'up', 'flags_changed', 'unknown']);

function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}

// A payload the plugin could have sent: a key name, a virtual key code and a known event type.
function isKeyEvent(payload) {
  return (
    payload !== null &&
    typeof payload === 'object' &&
    typeof payload.keycode === 'string' &&
    payload.keycode !== '' &&
    Number.isInteger(payload.rawCode) &&
    payload.rawCode >= 0 &&
    EVENT_TYPES.has(payload.eventType)
  );
}

const permissionsLogger = createLogger('Permissions');

// A check that fails counts as trusted: the permission banner handles a real refusal.
async function checkAccessibilityPermission() {
  try {
    return await invokeCommand('check_accessibility_permission');
  } catch (error) {
    permissionsLogger.error(`Failed to check accessibility permission: ${errorText(error)}`);
    return true;
  }
}

// getInputs() answers the latest {onShortcutTriggered, isRecording}; both are
// read at every decision, so a timer that fires later uses the current ones.
export function createShortcutMatcher({
  getInputs,
  logger = createLogger('Shortcut'),
  loadKeyhook = () => import('./keyhook.js'),
  checkAccessibility = checkAccessibilityPermission,
  console: out = globalThis.console,
}) {
  let registered = [];
  const owners = new Map();
  let relevantKeys = new Set();
  const pressed = new Set();
  let paused = false;
  let resumeTimer = null;
  let pendingSingle = null;
  const pendingTaps = new Map();
  const lastTriggers = new Map();
  let keySubscription = null;
  let initializing = null;
  let disposed = false;
  let blockQueue = Promise.resolve();

  function trigger(sceneId, skipLlm) {
    logger.debug(`触发快捷键回调: sceneId=${sceneId}, skipLlm=${skipLlm}`);
    try {
      const result = getInputs().onShortcutTriggered?.(sceneId, skipLlm);
      // Not awaited; a rejection is logged rather than left unhandled.
      if (result && typeof result.then === 'function') {
        result.then(undefined, (error) => logger.error(`onShortcutTriggered failed: ${errorText(error)}`));
      }
    } catch (error) {
      logger.error(`onShortcutTriggered failed: ${errorText(error)}`);
    }
  }

  function cancelPendingSingle() {
    if (!pendingSingle) return;
    clearTimeout(pendingSingle.timerId);
    logger.debug(`[组合键优先] 取消待定的单键: ${pendingSingle.shortcut}`);
    pendingSingle = null;
  }

  function clearPendingTaps() {
    for (const tap of pendingTaps.values()) clearTimeout(tap.timerId);
    pendingTaps.clear();
  }

  function handleShortcutMatch(sceneId, shortcut) {
    const now = Date.now();
    const last = lastTriggers.get(sceneId);
    if (last !== undefined && now - last < SAME_SCENE_GUARD_MS) {
      logger.info(`快捷键最近触发过，忽略: sceneId=${sceneId}`);
      return;
    }
    const own = new Set(parseShortcut(shortcut));
    const extra = [...pressed].filter((key) => !own.has(key));
    if (extra.length > 0) {
      logger.info(`组合键不精确匹配，有额外键按下: ${extra.join('+')}，忽略此触发`);
      return;
    }
    const recording = Boolean(getInputs().isRecording);
    logger.info(`🎹 handleShortcutMatch: sceneId=${sceneId}, isRecording=${recording}`);
    if (!recording) {
      lastTriggers.set(sceneId, now);
      logger.info(`空闲时按下快捷键，立即开始录音: sceneId=${sceneId}`);
      trigger(sceneId, false);
      return;
    }
    const tap = pendingTaps.get(sceneId);
    if (tap && now - tap.timestamp < DOUBLE_TAP_MS) {
      clearTimeout(tap.timerId);
      pendingTaps.delete(sceneId);
      lastTriggers.set(sceneId, now);
      logger.debug(`检测到双击，跳过 LLM: sceneId=${sceneId}`);
      trigger(sceneId, true);
      return;
    }
    if (tap) clearTimeout(tap.timerId);
    const timerId = setTimeout(() => {
      if (pendingTaps.get(sceneId)?.timerId !== timerId) return;
      pendingTaps.delete(sceneId);
      const lastTrigger = lastTriggers.get(sceneId);
      if (lastTrigger !== undefined && Date.now() - lastTrigger < DOUBLE_TAP_MS) return;
      lastTriggers.set(sceneId, Date.now());
      logger.debug(`单击确认，停止录音: sceneId=${sceneId}`);
      trigger(sceneId, false);
    }, DOUBLE_TAP_MS);
    pendingTaps.set(sceneId, { timestamp: now, timerId });
  }

  // After a new relevant key went down: at most one trigger per key press.
  function matchScan() {
    const held = pressed.size;
    for (const shortcut of registered) {
      const keys = parseShortcut(shortcut);
      if (!keys.every((key) => pressed.has(key))) continue;
      if (keys.length !== held) {
        logger.debug(`不精确匹配: ${shortcut}, 按下 ${held} 个键 [${[...pressed].join(', ')}], 快捷键 ${keys.length} 个键`);
        continue;
      }
      const sceneId = owners.get(shortcut);
      logger.debug(`快捷键精确匹配: ${shortcut}`);
      const isPrefix =
        keys.length === 1 &&
        registered.some((other) => {
          if (other === shortcut) return false;
          const otherKeys = parseShortcut(other);
          return otherKeys.length >= 2 && otherKeys[0] === keys[0];
        });
      if (!isPrefix) {
        handleShortcutMatch(sceneId, shortcut);
        return;
      }
      cancelPendingSingle();
      const timerId = setTimeout(() => {
        if (pendingSingle?.timerId !== timerId) return;
        pendingSingle = null;
        logger.info(`[组合键优先] 100ms 超时，确认触发单键: ${shortcut}`);
        handleShortcutMatch(sceneId, shortcut);
      }, SINGLE_KEY_WAIT_MS);
      pendingSingle = { sceneId, shortcut, timerId };
      logger.debug(`[组合键优先] 单键 ${shortcut} 可能是组合键前缀，等待 100ms 确认`);
      return;
    }
  }

  // One "keyhook:key-event" payload. Malformed payloads are dropped.
  function handleKeyEvent(payload) {
    if (paused || !isKeyEvent(payload)) return;
    const name = payload.keycode === 'Other' ? keyNameFromRawCode(payload.rawCode) : payload.keycode;
    if (!name) {
      // No code in the line: keys typed anywhere (keypad digits) must not reach the log.
      logger.debug('[handleKeyEvent] ❓ 未知按键，已忽略');
      return;
    }
    if (payload.eventType === 'down') {
      if (!relevantKeys.has(name)) return;
      const wasHeld = pressed.has(name);
      pressed.add(name);
      if (wasHeld) return;
      cancelPendingSingle();
      matchScan();
    } else if (payload.eventType === 'up') {
      pressed.delete(name);
    }
  }

  function updateRelevantKeys() {
    relevantKeys = new Set(registered.flatMap((shortcut) => parseShortcut(shortcut)));
    const shown = relevantKeys.size > 0 ? [...relevantKeys].join(', ') : '(空)';
    logger.debug(`[updateRelevantKeys] 更新相关键集合: ${shown}`);
  }

  // Runs after every update queued before it; never rejects.
  function updateBlockRule() {
    blockQueue = blockQueue.then(async () => {
      try {
        const keyhook = await loadKeyhook();
        if (paused) await keyhook.commands.clearBlockRule();
        else await keyhook.commands.setShortcutBlock([...registered]);
      } catch (error) {
        logger.error(`[updateBlockRule] 设置拦截规则失败: ${errorText(error)}`);
      }
    });
    return blockQueue;
  }

  function conflictText(shortcut, taken) {
    return `快捷键 "${formatShortcut(shortcut)}" 已绑定到场景 "${owners.get(taken)}"`;
  }

  // A text naming the keys of a registered one is refused, however spelt.
  async function registerShortcutWithResult(shortcut, sceneId) {
    const taken = registered.find((other) => other === shortcut || sameShortcut(other, shortcut));
    if (taken !== undefined) {
      return { success: false, error: conflictText(shortcut, taken), errorType: 'occupied' };
    }
    registered = [...registered, shortcut];
    owners.set(shortcut, sceneId);
    updateRelevantKeys();
    await updateBlockRule();
    return { success: true };
  }

  async function registerShortcut(shortcut, sceneId) {
    const result = await registerShortcutWithResult(shortcut, sceneId);
    if (!result.success) throw new Error(result.error);
  }

  // Bypasses the block-rule queue; pressed keys, pending keys and taps stay.
  async function unregisterAllShortcuts() {
    registered = [];
    owners.clear();
    updateRelevantKeys();
    try {
      const keyhook = await loadKeyhook();
      await keyhook.commands.clearBlockRule();
    } catch (error) {
      logger.error(`[unregisterAllShortcuts] 清除拦截规则失败: ${errorText(error)}`);
    }
  }

  function setPaused(value) {
    clearTimeout(resumeTimer);
    resumeTimer = null;
    if (value) {
      paused = true;
      pressed.clear();
      cancelPendingSingle();
      clearPendingTaps();
      updateBlockRule();
      logger.info('快捷键监听已暂停');
      return;
    }
    // Events stay dropped a little longer, so the release that ends a capture is not seen.
    resumeTimer = setTimeout(() => {
      resumeTimer = null;
      paused = false;
      pressed.clear();
      updateBlockRule();
      logger.info('快捷键监听已恢复');
    }, RESUME_DELAY_MS);
  }

  function clearKeyPressedState() {
    pressed.clear();
  }

  async function subscribe() {
    try {
      if ((await checkAccessibility()) === false) {
        logger.info('[initializeKeyhook] Accessibility permission not granted, skipping keyhook initialization');
        return;
      }
      const keyhook = await loadKeyhook();
      if (!(await keyhook.commands.isListening())) await keyhook.commands.startListen();
      const unsubscribe = await keyhook.events.keyEventPayload.listen((event) => handleKeyEvent(event?.payload));
      if (disposed) {
        unsubscribe();
        return;
      }
      keySubscription = unsubscribe;
      logger.info('[initializeKeyhook] Completed successfully');
    } catch (error) {
      logger.error(`[initializeKeyhook] Failed: ${errorText(error)}`);
      out.error('[initializeKeyhook] Failed:', error);
    }
  }

  // Once per page; no retry after a failure.
  async function initializeKeyhook() {
    if (keySubscription) {
      logger.info('[initializeKeyhook] Already initialized');
      return;
    }
    initializing ??= subscribe();
    await initializing;
  }

  function onWindowBlur() {
    pressed.clear();
    logger.info('窗口失去焦点，清空按键状态');
  }

  function onPageHidden() {
    pressed.clear();
    logger.info('页面隐藏，清空按键状态');
  }

  // Page unload. Key listening in the plugin is left running.
  function dispose() {
    disposed = true;
    keySubscription?.();
    keySubscription = null;
    clearTimeout(resumeTimer);
    resumeTimer = null;
    if (pendingSingle) clearTimeout(pendingSingle.timerId);
    pendingSingle = null;
    clearPendingTaps();
    lastTriggers.clear();
  }

  return {
    handleKeyEvent,
    registerShortcut,
    registerShortcutWithResult,
    unregisterAllShortcuts,
    setPaused,
    clearKeyPressedState,
    initializeKeyhook,
    onWindowBlur,
    onPageHidden,
    dispose,
  };
}

// The matcher for the life of the component; `options` are passed to
// createShortcutMatcher (tests hand in a fake key-hook).
export function useShortcut({ onShortcutTriggered, isRecording }, options = {}) {
  const inputs = useRef({});
  inputs.current = { onShortcutTriggered, isRecording };
  const matcher = useRef(null);
  matcher.current ??= createShortcutMatcher({ ...options, getInputs: () => inputs.current });

  useEffect(() => {
    const current = matcher.current;
    current.initializeKeyhook();
    const onBlur = () => current.onWindowBlur();
    const onVisibility = () => {
      if (document.visibilityState === 'hidden') current.onPageHidden();
    };
    window.addEventListener('blur', onBlur);
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      window.removeEventListener('blur', onBlur);
      document.removeEventListener('visibilitychange', onVisibility);
      current.dispose();
    };
  }, []);

  const { registerShortcut, registerShortcutWithResult, unregisterAllShortcuts, setPaused, clearKeyPressedState } = matcher.current;
  return { registerShortcut, registerShortcutWithResult, unregisterAllShortcuts, setPaused, clearKeyPressedState };
}

// Id, shortcut and enabled flag of every scene: only these re-register.
export function sceneSignature(scenes) {
  return (scenes ?? []).map((scene) => `${scene.id}:${scene.shortcut}:${scene.enabled}`).join(',');
}

// Keeps the matcher's registrations equal to the enabled scenes.
export function useSceneShortcuts(scenes, onShortcutTriggered, isRecording, options = {}) {
  const matcher = useShortcut({ onShortcutTriggered, isRecording }, options);
  const latestScenes = useRef(scenes);
  latestScenes.current = scenes;
  const signature = sceneSignature(scenes);

  useEffect(() => {
    const list = latestScenes.current ?? [];
    if (list.length === 0) return undefined;
    // A pass replaced by a newer one stops, so it cannot register stale scenes
    // between the newer pass's registrations.
    let current = true;
    (async () => {
      await matcher.unregisterAllShortcuts();
      for (const scene of list) {
        if (!current) return;
        if (!scene.enabled) continue;
        try {
          await matcher.registerShortcut(scene.shortcut, scene.id);
        } catch (error) {
          console.error(`Failed to register shortcut for scene ${scene.id}:`, errorText(error));
        }
      }
    })();
    return () => {
      current = false;
      matcher.unregisterAllShortcuts();
    };
  }, [signature]);

  return { registerShortcutWithResult: matcher.registerShortcutWithResult, setPaused: matcher.setPaused };
}
