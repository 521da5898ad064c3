// Correction and privacy tab of the settings page: the switches of the
// correction flow, memory, privacy and cloud, the long-dictation threshold
// and the cloud address. Each change is saved at once; the address and the
// threshold when their field is left.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { getCloudSettings, getDefaultApiBase, saveCloudSettings } from '../../../shared/cloud.js';
import { useTranslation } from '../../../shared/i18n.js';
import { createLogger } from '../../../shared/logger.js';
import { useToast } from '../../../shared/toast.jsx';
import { addressChange, thresholdShown } from '../cloud-figures.js';
import { SettingRow, ToggleSwitch } from './cloud-widgets.jsx';
import './cloud-pages.css';

function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}

export function CloudSettings() {
  const { t } = useTranslation();
  const toast = useToast();
  const logger = useMemo(() => createLogger('TilomaSettings'), []);
  const [settings, setSettings] = useState(null);
  const [address, setAddress] = useState('');
  const [threshold, setThreshold] = useState(0);
  // The back end's built-in address; null until it answers.
  const [builtInAddress, setBuiltInAddress] = useState(null);
  const shown = useRef(null);
  // Only the answer of the latest save is shown.
  const saves = useRef(0);

  const show = (record) => {
    shown.current = record;
    setSettings(record);
    setThreshold(record.reviewLongThreshold);
  };

  useEffect(() => {
    let wanted = true;
    getCloudSettings()
      .then((record) => {
        if (!wanted || !record) return;
        show(record);
        setAddress(record.cloud?.apiBase ?? '');
      })
      .catch((error) => logger.error(`Failed to load settings: ${errorText(error)}`));
    getDefaultApiBase()
      .then((base) => wanted && typeof base === 'string' && setBuiltInAddress(base))
      .catch((error) => logger.error(`Failed to load the built-in cloud address: ${errorText(error)}`));
    return () => {
      wanted = false;
    };
  }, []);

  const patch = async (change) => {
    const merged = { ...shown.current, ...change };
    const mine = ++saves.current;
    show(merged);
    try {
      const stored = await saveCloudSettings(merged);
      if (mine === saves.current && stored) show(stored);
    } catch (error) {
      toast.show({ type: 'error', title: t('common.error'), description: errorText(error) });
    }
  };

  if (!settings) return <section class="tm-settings-tab" data-view="settings-tiloma" />;

  const switchRow = (field, titleKey, descKey, extra = {}) => (
    <SettingRow name={field} title={extra.title ?? t(titleKey)} description={t(descKey)} active={settings[field] === true}>
      {extra.before}
      <ToggleSwitch on={settings[field] === true} disabled={extra.disabled} label={extra.title ?? t(titleKey)} onChange={(on) => patch({ [field]: on })} />
    </SettingRow>
  );

  const leaveAddress = () => {
    const change = addressChange(address, settings.cloud?.apiBase, builtInAddress);
    if (!change) return;
    if (change.refused) {
      toast.show({ type: 'error', title: t('common.error'), description: t('tiloma.settings.apiBaseInsecure') });
      return;
    }
    patch({ cloud: { apiBase: change.apiBase } });
  };

  const reviewAll = settings.reviewBeforePaste === true;
  return (
    <section class="tm-settings-tab" data-view="settings-tiloma">
      <h2 class="tm-section-title">{t('tiloma.settings.flowTitle')}</h2>
      <p class="tm-section-desc">{t('tiloma.settings.flowDesc')}</p>
      <div class="tm-setting-rows">
        {switchRow('reviewBeforePaste', 'tiloma.settings.reviewBeforePaste', 'tiloma.settings.reviewBeforePasteDesc')}
        {switchRow('reviewLongEnabled', null, 'tiloma.settings.reviewLongDesc', {
          title: t('tiloma.settings.reviewLong', { n: threshold }),
          disabled: reviewAll,
          before: (
            <input
              type="number"
              class="tm-number-field"
              data-field="reviewLongThreshold"
              min="20"
              step="10"
              value={threshold}
              disabled={settings.reviewLongEnabled !== true || reviewAll}
              onInput={(event) => {
                const next = thresholdShown(event.currentTarget.value);
                // An emptied field shows the default at once, even when it is unchanged.
                if (event.currentTarget.value !== String(next)) event.currentTarget.value = String(next);
                setThreshold(next);
              }}
              onBlur={() => patch({ reviewLongThreshold: threshold })}
            />
          ),
        })}
      </div>
      <h2 class="tm-section-title">{t('tiloma.settings.memoryTitle')}</h2>
      <div class="tm-setting-rows">
        {switchRow('autoApproveTerms', 'tiloma.settings.autoApproveTerms', 'tiloma.settings.autoApproveTermsDesc')}
        {switchRow('classifyMemory', 'tiloma.settings.classifyMemory', 'tiloma.settings.classifyMemoryDesc')}
      </div>
      <h2 class="tm-section-title">{t('tiloma.settings.privacyTitle')}</h2>
      <div class="tm-note-box">{t('tiloma.privacy.summary')}</div>
      <div class="tm-setting-rows">
        {switchRow('telemetryEnabled', 'tiloma.settings.telemetry', 'tiloma.settings.telemetryDesc')}
        {switchRow('memorySyncEnabled', 'tiloma.settings.memorySync', 'tiloma.settings.memorySyncDesc')}
      </div>
      <h2 class="tm-section-title">{t('tiloma.settings.advancedTitle')}</h2>
      <div class="tm-setting-rows">
        <SettingRow name="apiBase" title={t('tiloma.settings.apiBase')} description={t('tiloma.settings.apiBaseDesc')}>
          <input
            type="text"
            class="tm-text-field tm-mono"
            data-field="apiBase"
            spellcheck={false}
            placeholder={builtInAddress ?? ''}
            value={address}
            onInput={(event) => setAddress(event.currentTarget.value)}
            onBlur={leaveAddress}
          />
        </SettingRow>
      </div>
    </section>
  );
}
