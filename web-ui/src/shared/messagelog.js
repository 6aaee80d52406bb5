// How the shown message log and the server's news about it come together, for
// the chat window and the workbench alike: one message is one line, whether
// it was first seen from a push, from the page's own send or from the history.
//
// A line is an object with id ('' until the server names it), dir ('in' or
// 'out'), type, text and heard (seen live: pushed or sent by this page). The
// pages keep their own fields on it; these functions never replace a line, so
// whatever the page drew for it stays.

// Lines of stored messages stand in id order; the ones not yet named by the
// server follow them in the order they came.
export function inIdOrder(a, b) {
  return (a.id ? Number(a.id) : Infinity) - (b.id ? Number(b.id) : Infinity);
}

export function isInIdOrder(lines) {
  for (let i = 1; i < lines.length; i++) if (inIdOrder(lines[i - 1], lines[i]) > 0) return false;
  return true;
}

function same(line, m) {
  return line.dir === m.dir && line.type === m.type && line.text === m.text;
}

// A page's own send is known by its client message id; a pushed message
// (which carries none) by its body.
function names(line, row, m) {
  if (line.clientMsgId && row.client_msg_id) return line.dir === m.dir && line.clientMsgId === row.client_msg_id;
  return same(line, m);
}

// Joins stored rows (in the history's order, newest first) to the lines. A
// row already shown is passed by; a row that names a line shown from a push
// or a send goes to confirm(line, row, id); any other row to add(row, id),
// which shows it as a new line (and puts it into `lines`). dirOf(row) says
// whose the row is, as the page sees it.
export function joinRows(lines, rows, dirOf, { confirm, add }) {
  const known = new Set(lines.filter((l) => l.id).map((l) => l.id));
  for (const row of [...(rows || [])].reverse()) {
    const id = String(row.id);
    if (known.has(id)) continue;
    known.add(id);
    const m = { dir: dirOf(row), type: row.message_type || 'text', text: row.message };
    const shown = lines.find((l) => !l.id && names(l, row, m));
    if (shown) confirm(shown, row, id);
    else add(row, id);
  }
}

// A push names its stored message by id (`message_id` in its record). The
// same message may be pushed twice (a send tried again after its answer was
// lost is pushed again), and a sync may have shown it from the history first:
// a push whose id is shown is that line, not a second one. A push without an
// id (an older server, the robot's answers) is known by its body: the oldest
// line from the history not yet heard live, with the same body, newer than
// every line of that side heard live before (pushes come in order).
// Returns that line, marked heard, or null when the push is a new line.
export function claim(lines, pushed) {
  if (pushed.id) {
    const shown = lines.find((l) => l.id === pushed.id && l.dir === pushed.dir) || null;
    if (shown) shown.heard = true;
    return shown;
  }
  let newest = 0;
  for (const l of lines) if (l.heard && l.id && l.dir === pushed.dir) newest = Math.max(newest, Number(l.id));
  const shown = lines.find((l) => l.id && !l.heard && Number(l.id) > newest && same(l, pushed)) || null;
  if (shown) shown.heard = true;
  return shown;
}
