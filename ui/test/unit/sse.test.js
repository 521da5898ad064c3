import { describe, expect, it } from 'vitest';
import { createSseParser } from '../../src/bridge/sse.js';

function parse(chunks) {
  const events = [];
  const parser = createSseParser((name, data) => events.push([name, data]));
  for (const chunk of chunks) parser.push(chunk);
  return events;
}

describe('createSseParser', () => {
  const cases = [
    { name: 'one event', chunks: ['event: a\ndata: 1\n\n'], events: [['a', '1']] },
    { name: 'split anywhere', chunks: ['ev', 'ent: a\nda', 'ta: {"x"', ':1}\n', '\n'], events: [['a', '{"x":1}']] },
    { name: 'CRLF split between CR and LF', chunks: ['event: a\r', '\ndata: 1\r\n\r', '\n'], events: [['a', '1']] },
    { name: 'lone CR line ends', chunks: ['event: a\rdata: 1\r\r', ': next'], events: [['a', '1']] },
    { name: 'several data lines join with a newline', chunks: ['event: a\ndata: x\ndata: y\n\n'], events: [['a', 'x\ny']] },
    { name: 'comments and unknown fields are skipped', chunks: [': connected\n\nid: 7\nevent: a\nretry: 5\ndata: 1\n\n'], events: [['a', '1']] },
    { name: 'no event name is "message"', chunks: ['data: 1\n\n'], events: [['message', '1']] },
    { name: 'a name without data is no event', chunks: ['event: a\n\nevent: b\ndata: 2\n\n'], events: [['b', '2']] },
    { name: 'an unfinished event waits', chunks: ['event: a\ndata: 1\n'], events: [] },
    { name: 'no blank after the colon keeps the value whole', chunks: ['event:a\ndata:  1\n\n'], events: [['a', ' 1']] },
  ];
  for (const { name, chunks, events } of cases) {
    it(name, () => expect(parse(chunks)).toEqual(events));
  }
});
