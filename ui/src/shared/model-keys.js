// Model keys: the text that names a speech model file to the back end, a
// reference's modelId alone or joined to its quantization by a hyphen.
import { invokeCommand } from './logger.js';

// Tried in this order; the first "-NAME" that ends a key (any case) wins.
export const KNOWN_QUANTS = Object.freeze([
  'Q8_0',
  'Q6_K',
  'Q5_K_M',
  'Q5_K_S',
  'Q5_0',
  'Q4_K_M',
  'Q4_K_S',
  'Q4_0',
  'Q3_K_M',
  'Q3_K_L',
  'Q3_K_S',
  'Q2_K',
  'F32',
  'F16',
  'BF16',
]);

export const QUANT_LABELS = Object.freeze({ Q5_K_M: 'low', Q8_0: 'medium', F16: 'high' });

export const DEFAULT_ASR_MODEL = Object.freeze({ modelId: 'sensevoice-small', quantization: 'Q8_0' });

// ref: {modelId, quantization?}; '' when it names no model.
export function modelKey(ref) {
  const modelId = typeof ref?.modelId === 'string' ? ref.modelId : '';
  if (modelId === '') return '';
  const quant = typeof ref.quantization === 'string' ? ref.quantization : '';
  return quant === '' ? modelId : `${modelId}-${quant}`;
}

// key → {baseId, quant?}; the quant is spelled as in KNOWN_QUANTS.
export function parseModelId(key) {
  const text = typeof key === 'string' ? key : '';
  const lower = text.toLowerCase();
  for (const quant of KNOWN_QUANTS) {
    const ending = `-${quant.toLowerCase()}`;
    if (lower.endsWith(ending)) return { baseId: text.slice(0, text.length - ending.length), quant };
  }
  return { baseId: text };
}

// A quantisation's shown name: a precision level for the three known ones.
export function quantLabel(quant, t) {
  if (typeof quant !== 'string' || quant === '') return undefined;
  const level = QUANT_LABELS[quant.toUpperCase()];
  return level ? t(`models.quantLabels.${level}`) : quant;
}

function entryOf(key, list) {
  const { baseId } = parseModelId(key);
  const wanted = baseId.toLowerCase();
  return (Array.isArray(list) ? list : []).find((entry) => typeof entry?.preset?.id === 'string' && entry.preset.id.toLowerCase() === wanted);
}

// list: the answer of get_asr_model_list.
export function modelDisplayName(key, list) {
  return entryOf(key, list)?.preset?.name ?? key;
}

export function modelPrecisionLabel(key, list, t) {
  const { quant } = parseModelId(key);
  const entry = entryOf(key, list);
  return quantLabel(quant ?? (entry ? entry.preset.quant : undefined), t);
}

export const getAsrModelList = () => invokeCommand('get_asr_model_list');
