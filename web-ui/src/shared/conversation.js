// A conversation's log as the chat window and the workbench both keep it:
// one line per message however it was first seen (messagelog.js joins the
// history and the pushes to the shown lines), the server's times, the history's
// pages and how long a line may be taken back. The pages import it from here.
import { joinRows } from './messagelog.js';

export { inIdOrder, isInIdOrder, joinRows, claim } from './messagelog.js';

// The history's page size, and how long after sending a message its sender
// may take it back (the server refuses later).
export const PAGE = 20;
export const RETRACT_SECONDS = 120;

// The server's local time text (2026-01-02 03:04:05) in milliseconds; 0 for any other text.
export function parseTime(text) {
  const m = /^(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)$/.exec(text || '');
  return m ? new Date(+m[1], m[2] - 1, +m[3], +m[4], +m[5], +m[6]).getTime() : 0;
}

// A time in the server's form, for a line shown before the server names it.
export function timeText(ms) {
  const d = new Date(ms);
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

export function canRetract(line, now) {
  return line.dir === 'out' && !!line.id && !line.retracted && now - line.at < RETRACT_SECONDS * 1000;
}

export function hasEarlier(pages, total) {
  return pages * PAGE < total;
}

// joinRows with the fields both pages keep: a confirmed line takes the row's
// id and time and is no longer pending or failed; a new line is
// make(fields, row), put into `lines`. Answers {confirmed, added}.
export function mergeRows(lines, rows, dirOf, make) {
  const confirmed = [];
  const added = [];
  joinRows(lines, rows, dirOf, {
    confirm(shown, row, id) {
      const at = parseTime(row.create_time) || shown.at;
      confirmed.push(Object.assign(shown, { id, pending: false, failed: false, time: row.create_time, at }));
    },
    add(row, id) {
      const line = make({
        id, dir: dirOf(row), type: row.message_type || 'text', text: row.message, time: row.create_time,
        at: parseTime(row.create_time), heard: false,
      }, row);
      lines.push(line);
      added.push(line);
    },
  });
  return { confirmed, added };
}

// After a sync that began at `started`, the page's own sends still unnamed,
// no longer waiting for their answer and older than it, were lost on the way
// (or their answer was): marked failed, to be sent again as themselves.
export function markLost(lines, started) {
  const lost = lines.filter((l) => !l.id && l.dir === 'out' && !l.inFlight && !l.failed && l.at < started);
  for (const l of lost) l.failed = true;
  return lost;
}
