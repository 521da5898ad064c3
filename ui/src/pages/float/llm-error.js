// The class of a polishing failure shown in the error pill: the first row
// whose test matches the error text.

const includesAny = (text, needles) => needles.some((needle) => text.includes(needle));

const ERROR_CLASSES = [
  { key: 'transcribe.status.llmErrorMemory', test: (lower) => includesAny(lower, ['out of memory', 'cudamalloc', 'cuda']) },
  {
    key: 'transcribe.status.llmErrorConnection',
    test: (lower, text) => includesAny(lower, ['connection refused', 'econnrefused', 'connect']) || includesAny(text, ['连接失败', '请求失败']),
  },
  { key: 'transcribe.status.llmErrorModelNotFound', test: (lower) => includesAny(lower, ['model not found', "model '"]) },
  { key: 'transcribe.status.llmErrorTimeout', test: (lower) => includesAny(lower, ['timeout', 'etimedout']) },
  { key: 'transcribe.status.llmErrorAuth', test: (lower) => includesAny(lower, ['api key', 'authentication', 'unauthorized']) },
  { key: 'transcribe.status.llmSkippedTooLong', test: (_, text) => text === 'CONTEXT_TOO_LONG' },
];
const OTHER_ERROR_KEY = 'transcribe.status.llmError';

// The translation key of the error's class.
export function llmErrorClassKey(error) {
  const text = typeof error === 'string' ? error : '';
  const lower = text.toLowerCase();
  return ERROR_CLASSES.find((row) => row.test(lower, text))?.key ?? OTHER_ERROR_KEY;
}

// The error pill's main line, such as "AI error（Text too long）".
export function llmErrorLine(t, error) {
  return `${t('transcribe.status.llmErrorPrefix')}（${t(llmErrorClassKey(error))}）`;
}
