// What the history page computes from the record list: paging, day groups,
// the clock and duration texts, and the character difference between the
// recognised and the polished text.

export const HISTORY_PAGE_SIZE = 10;

export const pageCount = (count) => Math.ceil(count / HISTORY_PAGE_SIZE);

// The records of a 1-based page, in list order.
export const pageRecords = (records, page) => records.slice((page - 1) * HISTORY_PAGE_SIZE, page * HISTORY_PAGE_SIZE);

// The page to show once the list has changed: the last one when the current
// page has run past it.
export function clampPage(page, count) {
  const pages = pageCount(count);
  return pages > 0 && page > pages ? pages : page;
}

const midnight = (date) => new Date(date.getFullYear(), date.getMonth(), date.getDate()).getTime();

// The label of a record's day: {key} for today and yesterday, else {text}
// with month and day (the same text in every interface language).
export function dayLabel(timestamp, now = Date.now()) {
  const today = new Date(now);
  const day = midnight(new Date(timestamp));
  if (day === midnight(today)) return { key: 'memory.today' };
  if (day === new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1).getTime()) return { key: 'memory.yesterday' };
  const date = new Date(timestamp);
  return { text: `${date.getMonth() + 1}月${date.getDate()}日` };
}

// Groups in the order of their first record; records of the same month and
// day in different years share a label and so a group.
export function dayGroups(records, now = Date.now()) {
  const groups = new Map();
  for (const record of records) {
    const label = dayLabel(record.timestamp, now);
    const id = label.key ?? label.text;
    if (!groups.has(id)) groups.set(id, { id, label, records: [] });
    groups.get(id).records.push(record);
  }
  return [...groups.values()];
}

const two = (n) => String(n).padStart(2, '0');

// Local hours and minutes, "09:05".
export function clockText(timestamp) {
  const date = new Date(timestamp);
  return `${two(date.getHours())}:${two(date.getMinutes())}`;
}

// Whole seconds as minutes and two-digit seconds: 75 → "1:15".
export const durationText = (seconds) => `${Math.floor(seconds / 60)}:${two(seconds % 60)}`;

// Look-ahead of the difference, in UTF-16 units, on either side.
const LOOK_AHEAD = 4;

function firstMatch(text, from, wanted) {
  const end = Math.min(from + LOOK_AHEAD + 1, text.length);
  for (let k = from + 1; k < end; k++) if (text[k] === wanted) return k;
  return -1;
}

// Segments {type: "same" | "removed" | "added", text} from the recognised
// text to the polished one, neighbours of one type joined. At equal
// look-ahead distances removal wins.
export function diffChars(original, polished) {
  const o = String(original ?? '');
  const p = String(polished ?? '');
  const segments = [];
  const push = (type, text) => {
    const last = segments.at(-1);
    if (last?.type === type) last.text += text;
    else segments.push({ type, text });
  };
  let i = 0;
  let j = 0;
  while (i < o.length || j < p.length) {
    if (i >= o.length) {
      push('added', p.slice(j));
      break;
    }
    if (j >= p.length) {
      push('removed', o.slice(i));
      break;
    }
    if (o[i] === p[j]) {
      push('same', o[i]);
      i += 1;
      j += 1;
      continue;
    }
    const m = firstMatch(o, i, p[j]);
    const h = firstMatch(p, j, o[i]);
    if (m >= 0 && (h < 0 || m - i <= h - j)) {
      push('removed', o.slice(i, m));
      i = m;
    } else if (h >= 0) {
      push('added', p.slice(j, h));
      j = h;
    } else {
      push('removed', o[i]);
      push('added', p[j]);
      i += 1;
      j += 1;
    }
  }
  return segments;
}
