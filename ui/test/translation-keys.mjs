// Collects the translation keys the page sources ask for with a literal key:
// t('a.b'), t("a.b", …), i18n.t(`a.b`). Keys built at run time are not seen.
import { readdirSync, readFileSync } from 'node:fs';
import { extname, join, relative } from 'node:path';

const SOURCE_EXTENSIONS = new Set(['.js', '.jsx', '.mjs', '.ts', '.tsx']);
const CALL = /(?<![\w$])t\(\s*(['"`])([A-Za-z_$][\w$]*(?:\.[\w$]+)+)\1/g;

function* sourceFiles(folder) {
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) yield* sourceFiles(path);
    else if (SOURCE_EXTENSIONS.has(extname(entry.name))) yield path;
  }
}

// Returns [{key, file}] in file order, relative paths.
export function collectTranslationKeys(root) {
  const found = [];
  for (const file of sourceFiles(root)) {
    for (const match of readFileSync(file, 'utf8').matchAll(CALL)) found.push({ key: match[2], file: relative(root, file) });
  }
  return found;
}
