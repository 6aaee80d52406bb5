// The window's message log: one line per message, drawn once and changed in
// place, joined with the history the server keeps.
import { ok, call } from '../shared/api.js';
import { t } from '../shared/i18n.js';
import { h, attachment } from '../shared/dom.js';
import {
  inIdOrder, claim, mergeRows, markLost, canRetract, hasEarlier, timeText, PAGE, RETRACT_SECONDS,
} from '../shared/conversation.js';
import { state, ui, businessId, tx, tellParent, scrollDown, nearBottom } from './state.js';

// What the log's controls do elsewhere: the robot's person link, and sending
// a lost message again (set by the window's start-up). The robot's link forms
// are read by robotlinks.js, loaded only for a configuration with a robot.
export const actions = { toPerson() {}, resend() {}, robotNodes: null, storedBody: null };

export function buildLog() {
  ui.earlier = tx(h('button', { type: 'button', class: 'vl-earlier', hidden: true, onclick: loadEarlier }),
    'talk.earlier');
  ui.list = tx(h('ol', { class: 'vl-list', role: 'log', 'aria-live': 'polite' }), 'talk.messages.label', null,
    'aria-label');
  ui.welcome = tx(h('li', { class: 'vl-system vl-welcome' }), 'talk.welcome');
  ui.list.append(ui.welcome);
  ui.scroller = h('div', { class: 'vl-scroller' }, ui.earlier, ui.list);
  return ui.scroller;
}

function bodyOf(entry) {
  if (entry.retracted) return t(entry.dir === 'out' ? 'talk.retracted.me' : 'talk.retracted.other');
  if (entry.type === 'text' && entry.robot && actions.robotNodes) {
    return actions.robotNodes(entry.shown ?? entry.text, {
      onPerson: actions.toPerson, personLabel: t('talk.toperson'), linkLabel: t('talk.linkview'),
    });
  }
  if (entry.type === 'text') return entry.text;
  if (entry.type === 'image') {
    const { url } = attachment(entry.text);
    return url ? h('img', { src: url, alt: t('talk.image'), class: 'vl-picture', loading: 'lazy' }) : t('talk.image');
  }
  if (entry.type === 'file' || entry.type === 'video') {
    const { url, name } = attachment(entry.text);
    const label = t('talk.file', { name });
    return url ? h('a', { href: url, target: '_blank', rel: 'noopener noreferrer', download: '' }, label) : label;
  }
  return t('talk.unsupported', { type: entry.type });
}

// A message's line is made once and then changed in place: a sync or a push
// that learns its id, time or marks never replaces what is shown, and the
// bubble is drawn again only when the message is retracted.
export function render(entry) {
  let li = entry.el;
  if (!li) {
    li = h('li', {}, h('div', { class: 'vl-bubble' }), h('div', { class: 'vl-meta' }, h('time')));
    entry.el = li;
    entry.drawn = {};
  }
  li.className = 'vl-msg vl-' + entry.dir + (entry.retracted ? ' vl-retracted' : '') + (entry.pending ? ' vl-pending' : '');
  if (entry.id) li.dataset.id = entry.id;
  const [bubble, meta] = li.children;
  const body = entry.retracted ? 'retracted' : 'message';
  if (entry.drawn.body !== body) {
    bubble.replaceChildren(bodyOf(entry));
    entry.drawn.body = body;
  }
  const time = meta.firstChild;
  if (time.textContent !== (entry.time || '')) time.textContent = entry.time || '';
  const retractable = canRetract(entry, Date.now());
  const controls = (entry.failed ? 'failed' : '') + (retractable ? 'retract' : '');
  if (entry.drawn.controls !== controls) {
    while (meta.lastChild !== time) meta.lastChild.remove();
    if (entry.failed) {
      meta.append(h('span', { class: 'vl-error' }, t('talk.failed', { msg: t('err.network') })), h('button', {
        type: 'button', class: 'vl-linkbtn', onclick: () => actions.resend(entry),
      }, t('talk.resend')));
    }
    if (retractable) {
      meta.append(h('button', {
        type: 'button', class: 'vl-linkbtn vl-retract', 'aria-label': t('talk.retract.label'),
        onclick: () => retract(entry),
      }, t('talk.retract')));
      // The control goes once the server would refuse it.
      clearTimeout(entry.retractTimer);
      entry.retractTimer = setTimeout(() => render(entry), entry.at + RETRACT_SECONDS * 1000 + 500 - Date.now());
    }
    entry.drawn.controls = controls;
  }
  // Only a line that has just learned its id may stand wrong.
  if (entry.drawn.id !== entry.id) {
    entry.drawn.id = entry.id;
    if (entry.id) state.byId.set(entry.id, entry);
    if (li.parentNode === ui.list) keepInOrder(entry);
  }
  return li;
}

export function place(entry) {
  state.entries.push(entry);
  render(entry);
  keepInOrder(entry);
}

export function unplace(entry) {
  entry.el.remove();
  state.entries.splice(state.entries.indexOf(entry), 1);
}

// A line shown now, before the server names it.
export function newLine(fields) {
  return { id: '', time: timeText(Date.now()), at: Date.now(), ...fields };
}

// Moves a line only when its neighbours in id order say it stands wrong; a
// line already in place is left where it is.
function keepInOrder(entry) {
  state.entries.sort(inIdOrder);
  const i = state.entries.indexOf(entry);
  if (i < 0) return;
  const li = entry.el;
  const prev = state.entries[i - 1];
  const next = state.entries[i + 1];
  const follows = (a, b) => !!(a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING);
  if (li.parentNode === ui.list && (!prev || follows(prev.el, li)) && (!next || follows(li, next.el))) return;
  if (next && next.el.parentNode === ui.list) ui.list.insertBefore(li, next.el);
  else ui.list.append(li);
}

// Stored rows join the log: a line shown from a push or a send learns its
// id and time in place; the other rows become new lines in id order.
function merge(rows) {
  const dirOf = (row) => (row.receive_type === '1' ? 'out' : 'in');
  // The robot's answers carry its two link forms, read back from history too.
  const { confirmed, added } = mergeRows(state.entries, rows, dirOf, (line, row) => ({
    ...line, robot: line.dir === 'in' && !!state.robot && String(row.send_id) === state.robot,
  }));
  confirmed.forEach(render);
  for (const entry of added) {
    render(entry);
    keepInOrder(entry);
  }
  return added;
}

async function history(page) {
  const data = await ok('/chat/message/history', {
    business_id: businessId, myid: state.visitor.id, my_type: 2,
    visiter_token: state.visitor.token, page, limit: PAGE,
  });
  state.total = data.count;
  return data.list;
}

export async function sync() {
  if (!state.visitor) return;
  const stick = nearBottom();
  const started = Date.now();
  const fresh = merge(await history(1));
  markLost(state.entries, started).forEach(render);
  if (!state.pagesLoaded) state.pagesLoaded = 1;
  updateEarlier();
  if (stick || fresh.length) scrollDown();
}

let syncTimer = null;
export function syncSoon(ms = 300) {
  clearTimeout(syncTimer);
  syncTimer = setTimeout(() => sync().catch(() => {}), ms);
}

async function loadEarlier() {
  const page = state.pagesLoaded + 1;
  const height = ui.scroller.scrollHeight;
  try {
    merge(await history(page));
    state.pagesLoaded = page;
  } catch (e) {
    return;
  }
  updateEarlier();
  ui.scroller.scrollTop += ui.scroller.scrollHeight - height;
}

function updateEarlier() {
  ui.earlier.hidden = !hasEarlier(state.pagesLoaded, state.total);
}

async function retract(entry) {
  const env = await call('/chat/message/delmsg', {
    myid: state.visitor.id, my_type: 2, message_id: entry.id, visiter_token: state.visitor.token,
  }).catch(() => ({ msg: t('err.network') }));
  if (env.code === 200) {
    entry.retracted = true;
    render(entry);
  } else {
    ui.error.textContent = env.msg;
  }
}

export function retracted(id) {
  const entry = state.byId.get(String(id));
  if (!entry) return;
  entry.retracted = true;
  render(entry);
}

// A message pushed by the agent or the robot.
export function pushed(line) {
  const stick = nearBottom();
  if (!claim(state.entries, line)) place(line);
  if (stick) scrollDown();
  arrived();
  syncSoon();
}

export function systemLine(node) {
  ui.list.append(node);
  scrollDown();
}

// News the visitor has not seen: counted on the embedding page's button.
export function arrived() {
  if (state.visible && !document.hidden) return;
  state.unread += 1;
  tellParent({ type: 'unread', count: state.unread });
}
