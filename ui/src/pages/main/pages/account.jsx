// Account page: sign-in to the cloud service by e-mail code or through the
// browser, sign-out, and an immediate memory sync. Texts from the back end
// and the cloud are put in as text.
import { useEffect, useRef, useState } from 'preact/hooks';
import {
  getAuthStatus,
  getBrowserLoginUrl,
  getCloudSettings,
  refreshAccount,
  signOut,
  startEmailLogin,
  syncNow,
  verifyEmailCode,
} from '../../../shared/cloud.js';
import { useTranslation } from '../../../shared/i18n.js';
import { openUrl } from '../../../shared/opener.js';
import { useToast } from '../../../shared/toast.jsx';
import { codeDigits } from '../cloud-figures.js';
import { useSubscription } from '../use-subscription.js';
import './cloud-pages.css';

function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}

const CODE_LENGTH = 6;

// onOpenSettings(): shows the settings page on its cloud tab.
export function AccountPage({ onOpenSettings }) {
  const { t } = useTranslation();
  const toast = useToast();
  const [status, setStatus] = useState(null);
  const [syncEnabled, setSyncEnabled] = useState(false);
  const [error, setError] = useState('');
  const [step, setStep] = useState('email');
  const [email, setEmail] = useState('');
  const [code, setCode] = useState('');
  const [busy, setBusy] = useState(false);
  const mounted = useRef(true);

  const load = async () => {
    try {
      const current = await getAuthStatus();
      if (!mounted.current) return;
      setStatus(current);
      if (current?.loggedIn) {
        const fresh = await refreshAccount();
        if (mounted.current) setStatus(fresh);
      }
    } catch (failure) {
      if (mounted.current) setError(errorText(failure));
    }
    try {
      const settings = await getCloudSettings();
      if (mounted.current) setSyncEnabled(settings?.memorySyncEnabled === true);
    } catch {
      // Without the flag the card offers to turn sync on.
    }
  };

  useEffect(() => {
    mounted.current = true;
    load();
    return () => {
      mounted.current = false;
    };
  }, []);
  useSubscription('tiloma-auth-changed', () => load());
  useSubscription('tiloma-auth-error', (payload) => setError(typeof payload === 'string' ? payload : String(payload ?? '')));

  const hasAt = email.includes('@');
  const sendCode = async () => {
    if (!hasAt || busy) return;
    setBusy(true);
    setError('');
    try {
      const answer = await startEmailLogin(email);
      setStep('code');
      if (typeof answer?.devCode === 'string') setCode(codeDigits(answer.devCode));
    } catch (failure) {
      setError(errorText(failure));
    }
    setBusy(false);
  };

  const signIn = async () => {
    if (code.length !== CODE_LENGTH || busy) return;
    setBusy(true);
    setError('');
    try {
      setStatus(await verifyEmailCode(email, code));
      setCode('');
      setStep('email');
      toast.show({ type: 'success', title: t('tiloma.account.signedIn') });
    } catch (failure) {
      setError(errorText(failure));
    }
    setBusy(false);
  };

  const browserLogin = async () => {
    setError('');
    try {
      await openUrl(await getBrowserLoginUrl());
    } catch (failure) {
      setError(errorText(failure));
    }
  };

  const logout = async () => {
    try {
      await signOut();
    } catch (failure) {
      setError(errorText(failure));
    }
    load();
  };

  const sync = async () => {
    try {
      const summary = await syncNow();
      if (summary?.skippedReason) toast.show({ type: 'info', title: summary.skippedReason });
      else toast.show({ type: 'success', title: t('tiloma.account.synced', { up: summary?.pushed ?? 0, down: summary?.pulled ?? 0 }) });
    } catch (failure) {
      setError(errorText(failure));
    }
  };

  const signedIn = status?.loggedIn === true;
  const shownEmail = status?.email || status?.me?.user?.email || '';
  const onEnter = (run) => (event) => {
    if (event.key === 'Enter') run();
  };

  return (
    <section class="tm-cloud-page" data-view="account">
      <h1 class="page-title">{t('tiloma.account.title')}</h1>
      <p class="page-subtitle">{t('tiloma.account.subtitle')}</p>
      {error ? (
        <div class="tm-error-box" role="alert">
          {error}
        </div>
      ) : null}
      {signedIn ? (
        <div class="tm-account-card" data-account="signed-in">
          <p class="tm-account-line">{t('tiloma.account.signedInAs', { email: shownEmail })}</p>
          <div class="tm-account-buttons">
            <button type="button" class="tm-button" data-action="refresh" onClick={load}>
              {t('tiloma.common.refresh')}
            </button>
            <button type="button" class="tm-button" data-action="logout" onClick={logout}>
              {t('tiloma.account.logout')}
            </button>
          </div>
        </div>
      ) : (
        <div class="tm-account-card" data-account="signed-out">
          {step === 'email' ? (
            <div class="tm-account-step" data-step="email">
              <label class="label" for="tm-account-email">
                {t('tiloma.account.email')}
              </label>
              <div class="tm-account-inputs">
                <input
                  id="tm-account-email"
                  type="email"
                  class="tm-text-field"
                  placeholder="name@example.com"
                  value={email}
                  onInput={(event) => setEmail(event.currentTarget.value)}
                  onKeyDown={onEnter(sendCode)}
                />
                <button type="button" class="tm-button tm-button-primary" data-action="send-code" disabled={!hasAt || busy} onClick={sendCode}>
                  {t('tiloma.account.sendCode')}
                </button>
              </div>
            </div>
          ) : (
            <div class="tm-account-step" data-step="code">
              <label class="label" for="tm-account-code">
                {t('tiloma.account.codeSent', { email })}
              </label>
              <div class="tm-account-inputs">
                <input
                  id="tm-account-code"
                  type="text"
                  inputMode="numeric"
                  maxLength={CODE_LENGTH}
                  class="tm-text-field tm-mono"
                  placeholder="123456"
                  value={code}
                  onInput={(event) => {
                    const digits = codeDigits(event.currentTarget.value);
                    event.currentTarget.value = digits;
                    setCode(digits);
                  }}
                  onKeyDown={onEnter(signIn)}
                />
                <button type="button" class="tm-button tm-button-primary" data-action="sign-in" disabled={code.length !== CODE_LENGTH || busy} onClick={signIn}>
                  {t('tiloma.account.signIn')}
                </button>
                <button type="button" class="tm-button" data-action="change-email" onClick={() => setStep('email')}>
                  {t('tiloma.account.changeEmail')}
                </button>
              </div>
            </div>
          )}
          <div class="tm-account-or">{t('tiloma.account.or')}</div>
          <button type="button" class="tm-link-button" data-action="browser-login" onClick={browserLogin}>
            {t('tiloma.account.browserLogin')}
          </button>
        </div>
      )}
      {signedIn ? (
        <div class="tm-account-card" data-card="sync">
          <h2 class="tm-section-title">{t('tiloma.account.syncTitle')}</h2>
          <p class="tm-section-desc">{t('tiloma.settings.memorySyncDesc')}</p>
          {syncEnabled ? (
            <button type="button" class="tm-button" data-action="sync-now" onClick={sync}>
              {t('tiloma.account.syncNow')}
            </button>
          ) : (
            <button type="button" class="tm-button" data-action="sync-enable" onClick={() => onOpenSettings?.()}>
              {t('tiloma.account.syncEnable')}
            </button>
          )}
        </div>
      ) : null}
      <p class="tm-privacy-text">{t('tiloma.privacy.summary')}</p>
      {status ? <p class="tm-api-base tm-mono">{status.apiBase}</p> : null}
    </section>
  );
}
