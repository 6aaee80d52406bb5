// Tables for the conversation log both pages keep (node --test, from scripts/test).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  parseTime, timeText, canRetract, hasEarlier, mergeRows, markLost, claim, inIdOrder, RETRACT_SECONDS,
} from '../src/shared/conversation.js';

test('the server\'s times are read, anything else is 0', () => {
  const at = new Date(2026, 0, 2, 3, 4, 5).getTime();
  const cases = [
    ['2026-01-02 03:04:05', at],
    ['2026-01-02T03:04:05', 0],
    ['2026-01-02 03:04', 0],
    [' 2026-01-02 03:04:05', 0],
    ['', 0],
    [undefined, 0],
    [null, 0],
  ];
  for (const [text, want] of cases) assert.equal(parseTime(text), want, String(text));
  assert.equal(timeText(at), '2026-01-02 03:04:05');
  assert.equal(parseTime(timeText(at)), at);
});

test('a line may be taken back by its sender, once named, within the window', () => {
  const now = 1_000_000_000;
  const window = RETRACT_SECONDS * 1000;
  const line = (extra) => ({ dir: 'out', id: '7', at: now - 1000, ...extra });
  const cases = [
    ['own, named, just sent', line(), true],
    ['just before the end', line({ at: now - window + 1 }), true],
    ['at the end', line({ at: now - window }), false],
    ['not yet named', line({ id: '' }), false],
    ['the other side\'s', line({ dir: 'in' }), false],
    ['already taken back', line({ retracted: true }), false],
    ['no time known', line({ at: 0 }), false],
    ['time unset', line({ at: undefined }), false],
  ];
  for (const [what, l, want] of cases) assert.equal(canRetract(l, now), want, what);
});

test('earlier pages are offered while the history holds more', () => {
  for (const [pages, total, want] of [[0, 0, false], [0, 1, true], [1, 20, false], [1, 21, true], [2, 40, false]]) {
    assert.equal(hasEarlier(pages, total), want, `${pages} pages of ${total}`);
  }
});

const row = (id, text, mine = false, extra = {}) => ({
  id, message: text, message_type: 'text', receive_type: mine ? '1' : '2', create_time: '2026-01-02 03:04:05', ...extra,
});
const dirOf = (r) => (r.receive_type === '1' ? 'out' : 'in');
const line = (kind, text, extra = {}) => ({
  id: '', dir: kind === 'send' ? 'out' : 'in', type: 'text', text, heard: true, at: 5, ...extra,
});

// Steps: ["push", text] a message pushed without its id, ["pushed", text, id]
// one pushed under its stored message id, ["send", text, id?] the
// page's own message before the server names it (with its client message id),
// ["sync", rows] the history (newest first). Lines: [id, text, the step that drew it].
const LOGS = [
  ['a push, then the history names it', [['push', 'a'], ['sync', [row(1, 'a')]]], [['1', 'a', 0]]],
  ['the history, then the late push of the same message', [['sync', [row(1, 'a')]], ['push', 'a']], [['1', 'a', 0]]],
  ['a send, then the history names it',
    [['send', 'b'], ['sync', [row(2, 'b', true), row(1, 'a')]]], [['1', 'a', 1], ['2', 'b', 0]]],
  ['rows already shown are passed by',
    [['sync', [row(2, 'b'), row(1, 'a')]], ['sync', [row(3, 'c'), row(2, 'b')]]],
    [['1', 'a', 0], ['2', 'b', 0], ['3', 'c', 1]]],
  ['two equal messages, both in the history before their pushes',
    [['sync', [row(2, 'a'), row(1, 'a')]], ['push', 'a'], ['push', 'a'], ['push', 'a']],
    [['1', 'a', 0], ['2', 'a', 0], ['', 'a', 3]]],
  ['an old equal message is not taken for a new push',
    [['sync', [row(2, 'x'), row(1, '好')]], ['push', 'x'], ['push', '好'], ['sync', [row(3, '好'), row(2, 'x')]]],
    [['1', '好', 0], ['2', 'x', 0], ['3', '好', 2]]],
  ['equal sends are told apart by their client message ids',
    [['send', 'ok', 'm1'], ['send', 'ok', 'm2'],
      ['sync', [row(4, 'ok', true, { client_msg_id: 'm2' }), row(3, 'ok', true, { client_msg_id: 'm1' })]]],
    [['3', 'ok', 0], ['4', 'ok', 1]]],
  ['a send named by another id is not taken for a row',
    [['send', 'ok', 'm1'], ['sync', [row(3, 'ok', true, { client_msg_id: 'm9' })]]],
    [['3', 'ok', 1], ['', 'ok', 0]]],
  ['a message pushed again under its id is one line',
    [['pushed', 'a', '5'], ['pushed', 'a', '5'], ['sync', [row(5, 'a')]]], [['5', 'a', 0]]],
  ['pushes under ids: the shown one is claimed, a new equal one is not',
    [['sync', [row(1, 'a')]], ['pushed', 'a', '1'], ['pushed', 'a', '2']], [['1', 'a', 0], ['2', 'a', 2]]],
];

for (const [what, steps, want] of LOGS) {
  test(`one line per message: ${what}`, () => {
    const lines = [];
    steps.forEach(([kind, arg, id], step) => {
      if (kind === 'sync') {
        mergeRows(lines, arg, dirOf, (l) => ({ ...l, step }));
      } else {
        const l = kind === 'pushed' ? line(kind, arg, { step, id }) : line(kind, arg, { step, clientMsgId: id });
        if (kind === 'send' || !claim(lines, l)) lines.push(l);
      }
      lines.sort(inIdOrder);
    });
    assert.deepEqual(lines.map((l) => [l.id, l.text, l.step]), want);
  });
}

test('a confirmed line keeps itself and learns the row\'s id and time', () => {
  const shown = line('send', 'hi', { pending: true, failed: true, drawn: 'element' });
  const untimed = line('send', 'yo', { at: 42 });
  const lines = [shown, untimed];
  const { confirmed, added } = mergeRows(lines, [row(9, 'yo', true, { create_time: '' }), row(8, 'hi', true)], dirOf,
    (l) => l);
  assert.deepEqual(confirmed, [shown, untimed]);
  assert.deepEqual(added, []);
  assert.equal(lines[0], shown);
  assert.deepEqual({ ...shown }, {
    ...line('send', 'hi'), id: '8', pending: false, failed: false, drawn: 'element',
    time: '2026-01-02 03:04:05', at: parseTime('2026-01-02 03:04:05'),
  });
  assert.equal(untimed.at, 42); // a row without a readable time leaves the page's own
});

test('sends still unnamed after a sync are marked lost, unless still on their way or newer', () => {
  const started = 100;
  const cases = [
    ['answer lost before the sync', line('send', 'a', { at: 50 }), true],
    ['still waiting for its answer', line('send', 'a', { at: 50, inFlight: true }), false],
    ['sent after the sync began', line('send', 'a', { at: 150 }), false],
    ['named meanwhile', line('send', 'a', { at: 50, id: '3' }), false],
    ['already marked', line('send', 'a', { at: 50, failed: true }), false],
    ['the other side\'s', line('push', 'a', { at: 50 }), false],
  ];
  for (const [what, l, lost] of cases) {
    const was = !!l.failed;
    assert.deepEqual(markLost([l], started), lost ? [l] : [], what);
    assert.equal(!!l.failed, lost || was, what);
  }
});
