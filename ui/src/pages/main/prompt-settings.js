// The prompt presets tab without its view: the merge of the built-in default
// texts with the stored ones, the two forms of a prompt text, the rules for a
// custom preset's name and the record a save writes.
import { BUILT_IN_PROMPT_TYPES } from '../../shared/prompt-presets.js';

export const PLACEHOLDER = '{text}';
export const DEFAULT_TAB = 'LightPolish';

// Built-in tabs: tab id, preset key, label key.
export const BUILT_IN_TABS = Object.freeze(
  BUILT_IN_PROMPT_TYPES.map((key) => Object.freeze({ id: key[0].toUpperCase() + key.slice(1), key, labelKey: `llmConfig.promptTypes.${key}` })),
);

const isText = (value) => typeof value === 'string';

// The working presets: the defaults of the interface language (t), each
// replaced by a stored text that is not blank; the stored custom presets.
export function mergePresets(stored, t) {
  const merged = Object.fromEntries(BUILT_IN_PROMPT_TYPES.map((key) => [key, t(`llmConfig.presets.${key}`)]));
  merged.customPresets = {};
  if (stored && typeof stored === 'object') {
    const custom = stored.customPresets;
    if (custom && typeof custom === 'object' && !Array.isArray(custom)) {
      merged.customPresets = Object.fromEntries(Object.entries(custom).filter(([, text]) => isText(text)));
    }
    for (const key of BUILT_IN_PROMPT_TYPES) {
      if (isText(stored[key]) && stored[key].trim() !== '') merged[key] = stored[key];
    }
  }
  return merged;
}

// Stored text → what the editor shows: a trailing placeholder goes with the
// white space around it, any other becomes one blank.
export function editorForm(stored) {
  if (!isText(stored)) return '';
  return stored.replace(/\s*\{text\}\s*$/, '').replace(/\s*\{text\}\s*/g, ' ');
}

// Editor text → stored text, always ending with the placeholder.
export function storedForm(editor) {
  const text = (isText(editor) ? editor : '').trim();
  if (text === '') return PLACEHOLDER;
  return text.endsWith(PLACEHOLDER) ? text : `${text} ${PLACEHOLDER}`;
}

const builtInOf = (tabId) => BUILT_IN_TABS.find((tab) => tab.id === tabId);

// The stored text of a tab in the working presets, or undefined.
export function presetText(working, tabId) {
  const builtIn = builtInOf(tabId);
  if (builtIn) return working[builtIn.key];
  return Object.hasOwn(working.customPresets ?? {}, tabId) ? working.customPresets[tabId] : undefined;
}

// A copy of the working presets with the tab's stored text replaced.
export function withPresetText(working, tabId, text) {
  const builtIn = builtInOf(tabId);
  if (builtIn) return { ...working, [builtIn.key]: text };
  return { ...working, customPresets: { ...working.customPresets, [tabId]: text } };
}

export function withoutPreset(working, name) {
  const customPresets = { ...working.customPresets };
  delete customPresets[name];
  return { ...working, customPresets };
}

// True when a custom preset may not take this (trimmed) name: it is a
// built-in tab id or that id in lower case, or an existing custom name or the
// lower-case form of the name is one.
export function presetNameTaken(name, customPresets = {}) {
  if (BUILT_IN_TABS.some((tab) => name === tab.id || name === tab.id.toLowerCase())) return true;
  return Object.hasOwn(customPresets, name) || Object.hasOwn(customPresets, name.toLowerCase());
}

// The record a save hands over: the five texts (empty when missing) and the
// custom map.
export function presetsRecord(working) {
  const record = Object.fromEntries(BUILT_IN_PROMPT_TYPES.map((key) => [key, isText(working?.[key]) ? working[key] : '']));
  record.customPresets = { ...(working?.customPresets ?? {}) };
  return record;
}
