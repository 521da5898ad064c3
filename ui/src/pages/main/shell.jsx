// The main window's shell: its own frame and title bar, the sidebar, the
// loading screen, the page and settings-tab switch, and the dialogs of the
// root view above the pages. The home page stays mounted and is only
// hidden while another page is shown; every other page is built afresh
// each time it is shown.
//
// Props handed down by the root view (root-view.jsx), for the pages that
// plug in here:
//   config              the page settings record, or null until loaded
//   setConfig(record)   replaces the record and saves it (resolves when
//                       saved; on a failed save the old record is back and
//                       it rejects with the back end's text)
//   loading             the start-up load has not settled
//   history             the history list, newest first
//   onClearHistory()    clears the history; the list empties only when the
//                       back end cleared it, else it rejects with its text
//   onDeleteHistory(id) deletes one record; rejects with the back end's text
//   currentPage, setCurrentPage, settingsTab, setSettingsTab: navigation
//   onScenesSave(scenes) saves the scene list, then rebuilds the tray items
//                       (the old list is back when the save fails; a failed
//                       tray update is only logged)
//   checkConflict(shortcut, sceneId) → conflict text or undefined
//   downloadStates      model key → {downloading, progress?}
//   onEnsureAsrModel()  makes sure the global speech model is present (with toast)
//   registerShortcutWithResult, setShortcutsPaused: the shortcut matcher's
//   isRecording         a dictation recording runs
//   updateInfo, showUpdateBadge, setUpdateInfo, setShowUpdateBadge: update flags
//   setUpdateDialogOpen(open) opens the root view's update dialog (the badge)
//   children            the root view's dialogs
// The pages get setConfig and onScenesSave wrapped: a failure is shown as a
// toast, and they resolve true once saved, false when the save failed.
// The prompt, system and dictionary views get config and onSave (the root
// view's setConfig, which rejects) and report a refused save themselves.
import { useMemo, useRef } from 'preact/hooks';
import { useTranslation } from '../../shared/i18n.js';
import { useToast } from '../../shared/toast.jsx';
import { AboutEntry } from './about-dialog.jsx';
import { Icon, Logo } from './icons.jsx';
import { NAV_FOOT, NAV_GROUPS, SETTINGS_TABS } from './navigation.js';
import { AccountPage } from './pages/account.jsx';
import { CorrectionsPage } from './pages/corrections.jsx';
import { DictionaryPage } from './pages/dictionary.jsx';
import { HistoryPage } from './pages/history.jsx';
import { HomePage } from './pages/home.jsx';
import { LibraryPage } from './pages/library.jsx';
import { AboutTab } from './pages/settings-about.jsx';
import { PromptSettings } from './pages/settings-prompt.jsx';
import { SystemSettings } from './pages/settings-system.jsx';
import { CloudSettings } from './pages/settings-tiloma.jsx';
import { SceneList } from './scene-list.jsx';
import { createWindowControls } from './window-controls.js';
import './shell.css';

function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}

function LoadingScreen({ t }) {
  return (
    <div class="tm-frame tm-loading-frame" role="status">
      <aside class="tm-loading-side">
        <div class="tm-drag tm-loading-strip">
          <Logo size={20} />
          <span>Tiloma</span>
        </div>
        <div class="tm-loading-brand">
          <Logo size={28} />
          <span>Tiloma</span>
        </div>
      </aside>
      <div class="tm-loading-content">
        <div class="tm-drag tm-loading-strip" />
        <div class="tm-loading-center">
          <span class="tm-spinner" aria-hidden="true" />
          <span>{t('app.loading')}</span>
        </div>
      </div>
    </div>
  );
}

function NavItem({ item, current, t, onSelect }) {
  const label = t(item.labelKey);
  return (
    <button type="button" class="tm-nav-item" data-nav={item.id} aria-current={current ? 'page' : undefined} onClick={() => onSelect(item.id)}>
      <Icon name={item.icon} />
      <span class="tm-nav-label">{label}</span>
    </button>
  );
}

function TitleBar({ t, controls }) {
  return (
    <div class="tm-titlebar tm-drag">
      <div class="tm-titlebar-buttons">
        <button type="button" class="tm-window-button" data-window="minimize" aria-label={t('mainShell.minimize')} onClick={controls.minimize}>
          <Icon name="minimize" size={14} />
        </button>
        <button type="button" class="tm-window-button" data-window="maximize" aria-label={t('mainShell.maximize')} onClick={controls.toggleMaximize}>
          <Icon name="maximize" size={14} />
        </button>
        <button type="button" class="tm-window-button" data-window="close" aria-label={t('mainShell.close')} onClick={controls.close}>
          <Icon name="close" size={14} />
        </button>
      </div>
    </div>
  );
}

export function MainShell(props) {
  const { loading, config, currentPage, setCurrentPage, settingsTab, setSettingsTab, showUpdateBadge, children } = props;
  const { t } = useTranslation();
  const toast = useToast();
  const controls = useMemo(() => createWindowControls(), []);
  const configRef = useRef(config);
  configRef.current = config;

  // Saves are awaited; a failure is shown with the back end's text (the
  // root view has put the old record back by then). Resolves whether it saved.
  const reported = (run) =>
    run().then(
      () => true,
      (error) => {
        toast.show({ type: 'error', title: t('common.saveFailed'), description: errorText(error) });
        return false;
      },
    );
  const saveScenes = (scenes) => reported(() => props.onScenesSave(scenes));
  const saveConfig = (record) => reported(() => props.setConfig(record));
  const pageProps = { ...props, setConfig: saveConfig, onScenesSave: saveScenes };
  const onMouseDown = (event) => {
    if (event.target?.closest?.('.tm-drag')) controls.onDragPress(event);
  };

  if (loading) {
    return (
      <main class="page" data-page="main" data-current-page={currentPage} onMouseDown={onMouseDown}>
        <LoadingScreen t={t} />
        {children}
      </main>
    );
  }

  const sceneInputs = {
    checkConflict: props.checkConflict,
    tryRegisterShortcut: props.registerShortcutWithResult,
    setPaused: props.setShortcutsPaused,
  };
  const select = (id) => setCurrentPage(id);
  const reportUpdate = (info) => {
    props.setUpdateInfo(info);
    props.setShowUpdateBadge(true);
  };
  const onSettings = currentPage === 'settings';

  let view = null;
  if (onSettings) {
    if (settingsTab === 'shortcut') view = <SceneList scenes={config?.scenes ?? []} onSave={saveScenes} isRecording={props.isRecording} {...sceneInputs} />;
    else if (settingsTab === 'prompt') view = config ? <PromptSettings config={config} onSave={props.setConfig} /> : null;
    else if (settingsTab === 'tiloma') view = <CloudSettings {...pageProps} />;
    else if (settingsTab === 'system') view = config ? <SystemSettings config={config} onSave={props.setConfig} /> : null;
    else if (settingsTab === 'about') view = <AboutTab {...pageProps} onUpdateAvailable={reportUpdate} />;
  } else if (currentPage === 'corrections') view = <CorrectionsPage {...pageProps} />;
  else if (currentPage === 'account') view = <AccountPage {...pageProps} onOpenSettings={() => (setCurrentPage('settings'), setSettingsTab('tiloma'))} />;
  else if (currentPage === 'memory') view = <HistoryPage {...pageProps} />;
  else if (currentPage === 'library') view = <LibraryPage {...pageProps} />;
  else if (currentPage === 'dictionary') view = config ? <DictionaryPage config={config} onSave={props.setConfig} /> : null;

  return (
    <main class="page" data-page="main" data-current-page={currentPage} onMouseDown={onMouseDown}>
      <div class="tm-frame">
        <aside class="tm-sidebar">
          <div class="tm-sidebar-header tm-drag">
            <Logo size={26} />
            <span class="tm-brand">Tiloma</span>
            {showUpdateBadge ? (
              <button type="button" class="tm-update-badge" data-action="update-badge" title={t('update.newVersionAvailable')} onClick={() => props.setUpdateDialogOpen?.(true)}>
                <span class="tm-dot tm-dot-live" />
                {t('update.newVersionBadge')}
              </button>
            ) : null}
          </div>
          <nav class="tm-nav" aria-label={t('nav.home')}>
            {NAV_GROUPS.map((group) => (
              <div class="tm-nav-section" key={group.id}>
                {group.labelKey ? <div class="tm-nav-group">{t(group.labelKey)}</div> : null}
                {group.items.map((item) => (
                  <NavItem key={item.id} item={item} current={currentPage === item.id} t={t} onSelect={select} />
                ))}
              </div>
            ))}
          </nav>
          <div class="tm-sidebar-foot">
            {NAV_FOOT.map((item) => (
              <NavItem key={item.id} item={item} current={currentPage === item.id} t={t} onSelect={select} />
            ))}
            <AboutEntry />
          </div>
        </aside>
        <section class="tm-content">
          <TitleBar t={t} controls={controls} />
          {onSettings ? (
            <header class="tm-settings-header">
              <h1 class="page-title">{t('nav.settings')}</h1>
              <p class="page-subtitle">{t('nav.settingsSubtitle')}</p>
              <div class="tm-segment" role="tablist">
                {SETTINGS_TABS.map((tab) => (
                  <button
                    type="button"
                    role="tab"
                    key={tab.id}
                    data-settings-tab={tab.id}
                    aria-pressed={settingsTab === tab.id}
                    aria-selected={settingsTab === tab.id}
                    onClick={() => setSettingsTab(tab.id)}
                  >
                    {t(tab.labelKey)}
                  </button>
                ))}
              </div>
            </header>
          ) : null}
          <div class="tm-scroll">
            <div class="tm-page">
              <div hidden={currentPage !== 'home'}>
                <HomePage
                  scenes={config?.scenes ?? []}
                  globalModelConfig={config?.globalModelConfig}
                  downloadStates={props.downloadStates}
                  onEnsureAsrModel={props.onEnsureAsrModel}
                  onGlobalModelConfigChange={(globalModelConfig) => configRef.current && saveConfig({ ...configRef.current, globalModelConfig })}
                  onNavigateToLlmSettings={() => setCurrentPage('account')}
                  onNavigateToCorrections={() => setCurrentPage('corrections')}
                  onScenesSave={saveScenes}
                  tutorialCompleted={config?.tutorialCompleted}
                  onTutorialComplete={() => configRef.current && saveConfig({ ...configRef.current, tutorialCompleted: true })}
                  {...sceneInputs}
                />
              </div>
              {view}
            </div>
          </div>
        </section>
      </div>
      {children}
    </main>
  );
}
