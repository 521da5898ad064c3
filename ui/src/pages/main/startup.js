// The main window's start-up and the root view's helpers that need no view:
// the tray's scene items and the shortcut conflict check.
import { getScenePromptLabel } from '../../shared/dictation-helpers.js';
import { sameShortcut } from '../../shared/keys.js';
import { modelKey } from '../../shared/model-keys.js';

function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}

// Rebuilds the tray's scene items; rejects when either command fails.
export async function syncTrayScenes(scenes, { getLlmPromptPresets, invoke, t }) {
  const presets = await getLlmPromptPresets();
  const customPresets = presets?.customPresets ?? {};
  const items = (scenes ?? []).map((scene) => ({
    id: scene.id,
    name: getScenePromptLabel(scene.promptType, scene.customPrompt, t, customPresets),
    shortcut: scene.shortcut,
    modelId: scene.model?.modelId ? modelKey(scene.model) : '',
    enabled: scene.enabled,
  }));
  await invoke('update_tray_menu', { scenes: items });
}

// The conflict text when another enabled scene has this shortcut (the same
// keys, however spelt).
export function checkConflict(config, shortcut, sceneId, t) {
  const other = (config?.scenes ?? []).find((scene) => scene.id !== sceneId && scene.enabled && sameShortcut(scene.shortcut, shortcut));
  return other ? t('home.shortcutConflict', { shortcut, scene: other.name }) : undefined;
}

// Start-up, once: settings and history together, then the tray and "app-ready".
export async function runStartup({ loadConfigWithNotice, loadHistory, syncTray, emitAppReady, logger, onLoaded, onDone }) {
  try {
    const [loaded, history] = await Promise.all([loadConfigWithNotice(), loadHistory()]);
    logger.info('[启动] loadConfig + loadHistory 完成，进入 .then 回调');
    if (!loaded.versionMatches) logger.info('[ConfigReset] Version mismatch detected, setting showConfigResetNotice to true');
    onLoaded({ config: loaded.config, history, resetNotice: !loaded.versionMatches });
    try {
      await syncTray(loaded.config.scenes);
      logger.info('[启动] Tray menu 更新成功');
    } catch (error) {
      logger.warn(`[启动] Tray menu 更新失败（非关键错误）: ${errorText(error)}`);
    }
    try {
      await emitAppReady();
      logger.info('[启动] 已发送 app-ready 事件，后端开始预加载模型');
    } catch (error) {
      logger.error(`[启动] 发送 app-ready 事件失败: ${errorText(error)}`);
    }
  } catch (error) {
    logger.error(`Failed to load config: ${errorText(error)}`);
  } finally {
    onDone();
  }
}
