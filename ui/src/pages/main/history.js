// The page-side history module (log module "History"): load, add, delete
// and clear through the back end's history commands.
import { createLogger, invokeCommand } from '../../shared/logger.js';

const RECORD_KEYS = ['id', 'timestamp', 'content', 'duration', 'wordCount', 'rawContent'];
export const HISTORY_LIMIT = 100;

function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}

const keep = (record) => Object.fromEntries(RECORD_KEYS.filter((key) => record?.[key] !== undefined && record?.[key] !== null).map((key) => [key, record[key]]));

export function createHistoryModule({ invoke = invokeCommand, logger = createLogger('History') } = {}) {
  let cache = null;

  // Never rejects: a failed load answers (and caches) an empty list.
  async function loadHistory() {
    if (cache) return cache;
    try {
      const list = await invoke('load_history');
      cache = (Array.isArray(list) ? list : []).map(keep);
    } catch (error) {
      logger.error(`Failed to load history: ${errorText(error)}`);
      cache = [];
    }
    return cache;
  }

  // record: {content, duration, wordCount, timestamp, rawContent?}. Rejects with the error text.
  async function addHistoryRecord({ content, duration, wordCount, timestamp, rawContent }) {
    const args = { content, duration, wordCount, timestamp };
    if (rawContent !== undefined) args.rawContent = rawContent;
    try {
      const stored = keep(await invoke('add_history_record', args));
      if (cache) cache = [stored, ...cache].slice(0, HISTORY_LIMIT);
      return stored;
    } catch (error) {
      logger.error(`Failed to add history record: ${errorText(error)}`);
      throw error;
    }
  }

  // Rejects with the error text; the cache keeps the record then.
  async function deleteHistoryRecord(id) {
    try {
      await invoke('delete_history_record', { id });
    } catch (error) {
      logger.error(`Failed to delete history record: ${errorText(error)}`);
      throw error;
    }
    if (cache) cache = cache.filter((record) => record.id !== id);
  }

  // Empties the cache only once the back end has cleared the records, so a
  // refused clear never shows an empty history; rejects with the error text.
  async function clearHistory() {
    try {
      await invoke('clear_history');
    } catch (error) {
      logger.error(`Failed to clear history: ${errorText(error)}`);
      throw error;
    }
    cache = [];
  }

  return { loadHistory, addHistoryRecord, deleteHistoryRecord, clearHistory };
}
