// The dictionary page's text: parsing into entries, de-duplication and the
// display form the text area shows.

export const DICTIONARY_THRESHOLD = 0.13;

// A word, optional white space and one parenthesised part at the very end;
// either parenthesis may be ASCII or full width.
const WITH_ALIASES = /^(.+?)\s*[(（]([^()（）]*)[)）]$/su;

function parseLine(line) {
  const match = WITH_ALIASES.exec(line);
  if (match) {
    const word = match[1].trim();
    const aliases = match[2]
      .split(/[,，、]/)
      .map((alias) => alias.trim())
      .filter((alias) => alias !== '');
    return [aliases.length > 0 ? { word, aliases } : { word }];
  }
  return line
    .split(/[,，]/)
    .map((word) => word.trim())
    .filter((word) => word !== '')
    .map((word) => ({ word }));
}

export function parseDictionary(text) {
  return String(text ?? '')
    .split('\n')
    .map((line) => line.trim())
    .filter((line) => line !== '')
    .flatMap(parseLine);
}

// Keeps the first entry of each word compared in lower case.
export function dedupeEntries(entries) {
  const seen = new Set();
  return entries.filter((entry) => {
    const key = entry.word.toLowerCase();
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
}

const isEntry = (entry) => entry !== null && typeof entry === 'object' && typeof entry.word === 'string';

export function displayForm(entries) {
  return (Array.isArray(entries) ? entries : [])
    .filter(isEntry)
    .map((entry) => {
      const aliases = Array.isArray(entry.aliases) ? entry.aliases.filter((alias) => typeof alias === 'string') : [];
      return aliases.length > 0 ? `${entry.word} (${aliases.join(', ')})` : entry.word;
    })
    .join('\n');
}

// What a save stores: {dictionary, dropped (duplicates removed), text (the normalised text)}.
export function buildDictionary(enabled, text) {
  const parsed = parseDictionary(text);
  const entries = dedupeEntries(parsed);
  const normalised = displayForm(entries);
  return {
    dictionary: { enabled, entries, threshold: DICTIONARY_THRESHOLD, rawText: normalised },
    dropped: parsed.length - entries.length,
    text: normalised,
  };
}
