// The main window's root view: the settings record, the history list, the
// navigation and update state, start-up, the dictation controller and the
// model downloads, all handed to the shell (shell.jsx) as props.
import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { loadConfig, loadConfigWithNotice, saveConfig } from '../../shared/config.js';
import * as dictationHelpers from '../../shared/dictation-helpers.js';
import { useTranslation } from '../../shared/i18n.js';
import { createLogger, emitToWindow, invokeCommand, listenEvent } from '../../shared/logger.js';
import { getAsrModelList } from '../../shared/model-keys.js';
import { useSceneShortcuts } from '../../shared/shortcut.js';
import { useToast } from '../../shared/toast.jsx';
import { createAudioModule, createRecorder } from './audio.js';
import { createDictationController } from './dictation-controller.js';
import { createHistoryModule } from './history.js';
import { ACCESSIBILITY_DENIED_EVENT, createKeyboard } from './keyboard.js';
import { DownloadFailedDialog, ModelNotDownloadedDialog } from './model-dialogs.jsx';
import { createDownloadModule, createModelDownloads } from './model-downloads.js';
import { PermissionBanner, PermissionModal, PermissionRestartDialog } from './permission-dialogs.jsx';
import { createPermissionFlow, createPermissionsModule, restartApp } from './permissions.js';
import { MainShell } from './shell.jsx';
import { checkConflict as conflictOf, runStartup, syncTrayScenes as syncTray } from './startup.js';
import { UpdateDialog } from './update-dialog.jsx';
import { runStartupUpdateCheck, STARTUP_UPDATE_CHECK_DELAY_MS, updater } from './updater.js';

export const SIGNATURE_CHECK_DELAY_MS = 2000;

function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}

// What the view talks to; tests hand in their own.
export function defaultServices() {
  return {
    invoke: invokeCommand,
    listen: listenEvent,
    emit: (name, payload) => import('../../bridge/event.js').then((events) => events.emit(name, payload)),
    emitTo: emitToWindow,
    loadConfig,
    loadConfigWithNotice,
    saveConfig,
    getAsrModelList,
    helpers: dictationHelpers,
    history: createHistoryModule(),
    audio: createAudioModule(),
    keyboard: createKeyboard(),
    downloadModule: createDownloadModule(),
    updater,
    permissions: createPermissionsModule(),
    keyhook: {
      isListening: () => import('../../shared/keyhook.js').then((keyhook) => keyhook.commands.isListening()),
      startListen: () => import('../../shared/keyhook.js').then((keyhook) => keyhook.commands.startListen()),
    },
    shortcutOptions: {},
  };
}

export function MainRoot({ services: given }) {
  const services = useMemo(() => given ?? defaultServices(), []);
  const { t, i18n } = useTranslation();
  const toastService = useToast();
  const logger = useMemo(() => createLogger('App'), []);

  const [config, setConfig] = useState(null);
  const [loading, setLoading] = useState(true);
  const [history, setHistory] = useState([]);
  const [currentPage, setCurrentPage] = useState('home');
  const [settingsTab, setSettingsTab] = useState('shortcut');
  const [resetNotice, setResetNotice] = useState(false);
  const [updateInfo, setUpdateInfo] = useState(null);
  const [showUpdateBadge, setShowUpdateBadge] = useState(false);
  const [updateDialogOpen, setUpdateDialogOpen] = useState(false);
  const [downloadStates, setDownloadStates] = useState({});
  const [failedDownload, setFailedDownload] = useState(null);
  const [notDownloaded, setNotDownloaded] = useState({ open: false, name: '' });
  const [isRecording, setIsRecording] = useState(false);
  const [permissionFlags, setPermissionFlags] = useState(null);

  const configRef = useRef(null);
  const toastRef = useRef(toastService);
  toastRef.current = toastService;
  const firstEnsure = useRef(false);
  const firstTourDone = useRef(false);

  const replaceConfigRecord = useCallback((record) => {
    configRef.current = record;
    setConfig(record);
  }, []);

  // A failed save puts the record before it back (unless a newer one came
  // meanwhile) and rejects with the back end's text.
  const saveConfigRecord = useCallback(async (record) => {
    const previous = configRef.current;
    replaceConfigRecord(record);
    try {
      await services.saveConfig(record);
    } catch (error) {
      if (configRef.current === record) replaceConfigRecord(previous);
      throw error;
    }
  }, []);

  const syncTrayScenes = useCallback(
    (scenes) => syncTray(scenes, { getLlmPromptPresets: services.helpers.getLlmPromptPresets, invoke: services.invoke, t }),
    [t],
  );

  const toast = (record) => toastRef.current.show(record);

  const downloads = useMemo(
    () =>
      createModelDownloads({
        module: services.downloadModule,
        getAsrModelList: services.getAsrModelList,
        getConfig: () => configRef.current,
        saveConfigRecord,
        replaceConfigRecord,
        loadConfig: services.loadConfig,
        toast,
        t: (key, values) => t(key, values),
        onStatesChange: setDownloadStates,
        onDownloadFailed: setFailedDownload,
        logger,
      }),
    [],
  );

  const permissionFlow = useMemo(
    () =>
      createPermissionFlow({
        permissions: services.permissions,
        audio: services.audio,
        keyhook: services.keyhook,
        logger,
        toast,
        t: (key, values) => t(key, values),
        onChange: setPermissionFlags,
      }),
    [],
  );
  const permission = permissionFlags ?? permissionFlow.flags;

  const controller = useMemo(
    () =>
      createDictationController({
        invoke: services.invoke,
        listen: services.listen,
        emitTo: services.emitTo,
        logger,
        t: (key, values) => t(key, values),
        toast,
        getConfig: () => configRef.current,
        getDownloadStates: () => downloads.getStates(),
        checkModelExists: (key) => downloads.checkModelExists(key),
        openModelNotDownloaded: (name) => setNotDownloaded({ open: true, name }),
        prependHistory: (record) => setHistory((list) => [record, ...list]),
        history: services.history,
        helpers: services.helpers,
        keyboard: services.keyboard,
        createRecorder: (callbacks) => createRecorder({ audio: services.audio, callbacks: () => callbacks }),
        onRecorderStatus: (status) => setIsRecording(status === 'recording'),
      }),
    [],
  );

  // Start-up, subscriptions and the signature check, once.
  useEffect(() => {
    const unsubscribers = [];
    const subscribe = (name, handler) =>
      services
        .listen(name, (event) => handler(event?.payload))
        .then((unsubscribe) => unsubscribers.push(unsubscribe))
        .catch((error) => logger.error(`Failed to listen for ${name}: ${errorText(error)}`));

    controller.start();
    downloads.start();
    services.helpers.initPerformanceCache?.();
    services.helpers.initLlmPerformanceCache?.();
    subscribe('tiloma-config-updated', async () => {
      try {
        replaceConfigRecord(await services.loadConfig());
      } catch (error) {
        logger.error(`[tiloma] config reload failed: ${errorText(error)}`);
      }
    });
    subscribe('navigate-to', (payload) => {
      if (payload !== 'settings') return;
      setCurrentPage('settings');
      setSettingsTab('shortcut');
    });
    subscribe('keyhook:listen-started', () => permissionFlow.listenStarted());
    subscribe('keyhook:listen-failed', () => permissionFlow.listenFailed());
    const onDenied = () => permissionFlow.accessibilityDenied();
    const onFocus = () => permissionFlow.windowFocused();
    window.addEventListener(ACCESSIBILITY_DENIED_EVENT, onDenied);
    window.addEventListener('focus', onFocus);

    runStartup({
      loadConfigWithNotice: services.loadConfigWithNotice,
      loadHistory: services.history.loadHistory,
      syncTray: syncTrayScenes,
      emitAppReady: () => services.emit('app-ready', null),
      logger,
      onLoaded: ({ config: loaded, history: list, resetNotice: notice }) => {
        replaceConfigRecord(loaded);
        setHistory(list);
        if (notice) setResetNotice(true);
      },
      onDone: () => setLoading(false),
    });

    setTimeout(async () => {
      try {
        if ((await services.invoke('check_signature_changed')) === true) {
          logger.info('[Signature] App signature changed, old permission entries cleared');
        }
      } catch (error) {
        logger.error(`Signature check failed: ${errorText(error)}`);
      }
    }, SIGNATURE_CHECK_DELAY_MS);

    setTimeout(
      () =>
        runStartupUpdateCheck({
          loadConfig: services.loadConfig,
          checkForUpdates: services.updater.checkForUpdates,
          language: i18n.language,
          onFound: (info) => {
            setUpdateInfo(info);
            setShowUpdateBadge(true);
          },
          logger,
        }),
      STARTUP_UPDATE_CHECK_DELAY_MS,
    );

    return () => {
      window.removeEventListener(ACCESSIBILITY_DENIED_EVENT, onDenied);
      window.removeEventListener('focus', onFocus);
      for (const unsubscribe of unsubscribers) unsubscribe();
      controller.dispose();
      downloads.dispose();
    };
  }, []);

  // The first frame drawn while the window shows, in the log with its wall-clock
  // time in ms (start-up timing): the second animation frame after the page
  // became visible.
  useEffect(() => {
    const painted = () => logger.debug(`[启动] 主窗口首帧已绘制, 时间: ${Date.now()}`);
    const afterPaint = () => requestAnimationFrame(() => requestAnimationFrame(painted));
    if (document.visibilityState === 'visible') {
      afterPaint();
      return undefined;
    }
    const onVisible = () => {
      if (document.visibilityState !== 'visible') return;
      document.removeEventListener('visibilitychange', onVisible);
      afterPaint();
    };
    document.addEventListener('visibilitychange', onVisible);
    return () => document.removeEventListener('visibilitychange', onVisible);
  }, []);

  // Every new settings record keeps the audio capture ready.
  useEffect(() => {
    if (!config) return;
    services.audio.preinitAudioCapture().then((ready) => {
      if (ready) logger.info('Audio capture pre-initialized, first recording will be faster');
      else logger.warn('Audio capture pre-initialization failed, first recording may have latency');
    });
    if (!firstEnsure.current) {
      firstEnsure.current = true;
      downloads.ensureAsrModel(false);
    }
  }, [config]);

  // The reset notice and the permission checks wait until the guided tour is finished.
  useEffect(() => {
    if (firstTourDone.current || config?.tutorialCompleted !== true) return;
    firstTourDone.current = true;
    permissionFlow.runFirstChecks();
    if (resetNotice) {
      toast({ type: 'info', title: t('settings.configResetNotice') });
      setResetNotice(false);
    }
  }, [config, resetNotice]);

  const { registerShortcutWithResult, setPaused } = useSceneShortcuts(config?.scenes ?? [], controller.handleShortcut, isRecording, services.shortcutOptions);

  // Rejects only when the settings were not stored; the tray items are
  // rebuilt afterwards and a failure there is only logged.
  const onScenesSave = useCallback(async (scenes) => {
    await saveConfigRecord({ ...configRef.current, scenes });
    logger.info('Config saved');
    try {
      await syncTrayScenes(scenes);
    } catch (error) {
      logger.warn(`Failed to sync tray scenes: ${errorText(error)}`);
    }
  }, []);

  const onClearHistory = useCallback(async () => {
    await services.history.clearHistory();
    setHistory([]);
  }, []);

  const onDeleteHistory = useCallback(async (id) => {
    await services.history.deleteHistoryRecord(id);
    setHistory((list) => list.filter((record) => record.id !== id));
  }, []);

  const checkConflict = useCallback((shortcut, sceneId) => conflictOf(configRef.current, shortcut, sceneId, t), [t]);
  const onEnsureAsrModel = useCallback(() => downloads.ensureAsrModel(true), []);

  return (
    <MainShell
      config={config}
      setConfig={saveConfigRecord}
      loading={loading}
      history={history}
      onClearHistory={onClearHistory}
      onDeleteHistory={onDeleteHistory}
      currentPage={currentPage}
      setCurrentPage={setCurrentPage}
      settingsTab={settingsTab}
      setSettingsTab={setSettingsTab}
      onScenesSave={onScenesSave}
      checkConflict={checkConflict}
      downloadStates={downloadStates}
      onEnsureAsrModel={onEnsureAsrModel}
      registerShortcutWithResult={registerShortcutWithResult}
      setShortcutsPaused={setPaused}
      isRecording={isRecording}
      updateInfo={updateInfo}
      setUpdateInfo={setUpdateInfo}
      showUpdateBadge={showUpdateBadge}
      setShowUpdateBadge={setShowUpdateBadge}
      setUpdateDialogOpen={setUpdateDialogOpen}
    >
      <DownloadFailedDialog
        failed={failedDownload}
        onRetry={() => {
          setFailedDownload(null);
          downloads.ensureAsrModel(true);
        }}
      />
      <ModelNotDownloadedDialog
        open={notDownloaded.open}
        name={notDownloaded.name}
        onCancel={() => setNotDownloaded({ open: false, name: '' })}
        onDownload={() => {
          setNotDownloaded({ open: false, name: '' });
          downloads.ensureAsrModel(true);
        }}
      />
      {updateDialogOpen && updateInfo ? (
        <UpdateDialog isOpen versionInfo={updateInfo} updater={services.updater} onClose={() => setUpdateDialogOpen(false)} />
      ) : null}
      <PermissionModal
        isOpen={permission.microphoneDialogOpen}
        initialDenied={permission.microphoneDenied}
        initialFailure={permission.microphoneFailure}
        audio={services.audio}
        onGranted={permissionFlow.microphoneGranted}
        onClose={permissionFlow.closeMicrophoneDialog}
      />
      <PermissionRestartDialog visible={permission.restartDialog} onClose={permissionFlow.closeRestartDialog} restartApp={() => restartApp(services.invoke)} />
      {permission.accessibilityBanner ? (
        <PermissionBanner mode="accessibility" onAuthorize={permissionFlow.authorizeAccessibility} onDismiss={permissionFlow.dismissAccessibility} />
      ) : null}
      {permission.keyhookBanner ? <PermissionBanner mode="keyhook" onAuthorize={permissionFlow.authorizeKeyhook} onDismiss={permissionFlow.dismissKeyhook} /> : null}
    </MainShell>
  );
}
