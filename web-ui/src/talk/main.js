// The visitor's chat window (/talk?business_id=…&config_id=…). Written without
// a framework: it is loaded on every tenant's site, so it stays small.
import { call, ok, NetworkError, BUSY, newMessageId, sendMessage } from '../shared/api.js';
import { LiveSocket } from '../shared/socket.js';
import { t, onLang, toggleLang } from '../shared/i18n.js';
import { h, safeUrl, attachment } from '../shared/dom.js';
import { robotNodes } from '../shared/robotlinks.js';
import { upload, attachmentBody, isPicture, MAX_UPLOAD_BYTES } from '../shared/upload.js';
import { inIdOrder, joinRows, claim } from '../shared/messagelog.js';

// What the server offers today; the window grows into these as they land.
const FEATURES = {
  chatConfig: true, // title, company, logo, welcome text and robot of business/chat/detail
  upload: true, // chat/file/upload
  rating: true,
  robot: true, // chat/message/sendrobot
  quickQuestions: true, // business/navigation/listnavitgation and chat/message/sendknowledge
  leaveMessage: true, // business/msgtpl and chat/leavemsg/add
};
const EMOJI = ['😀', '😂', '😊', '😍', '🤔', '😅', '😭', '😡', '👍', '👎', '👏', '🙏', '💪', '🎉', '❤️', '💔',
  '🌹', '☕', '🍺', '🎁', '⭐', '✅', '❌', '❓'];
const PAGE = 20;
const RETRACT_SECONDS = 120;

const params = new URLSearchParams(location.search);
const businessId = params.get('business_id') || '';
const configId = params.get('config_id') || '';
const embedded = window.parent !== window;
const refer = params.get('refer') || hostOf(document.referrer) || '';

const state = {
  visitor: null,
  agent: null,
  mode: 'assigning', // assigning | robot | chat | mail | offline | ended
  conn: 'connecting',
  entries: [], // {id, dir, type, text, time, el, pending, heard}: one per message line
  byId: new Map(),
  pagesLoaded: 0,
  total: 0,
  visible: !embedded,
  unread: 0,
  logo: '', // the configuration's logo, shown until an agent's picture replaces it
  robot: '', // the configuration's robot (a business_user id), '' when it has none
  configured: Promise.resolve(),
};

function hostOf(u) {
  try {
    return new URL(u).hostname;
  } catch (e) {
    return '';
  }
}

// ---------------------------------------------------------------------------
// Layout

const ui = {};
const texts = []; // [element, key, params, attribute?] re-rendered on a language switch

function tx(el, key, params, attr) {
  texts.push([el, key, params, attr]);
  paint([el, key, params, attr]);
  return el;
}

function paint([el, key, params, attr]) {
  const p = typeof params === 'function' ? params() : params;
  if (attr) el.setAttribute(attr, t(key, p));
  else el.textContent = t(key, p);
}

function build() {
  const root = document.getElementById('app');
  ui.title = tx(h('h1', { class: 'vl-title' }), 'talk.title');
  ui.agentName = h('span', { class: 'vl-agent-name' });
  ui.company = h('span', { class: 'vl-company' });
  ui.avatar = h('img', { class: 'vl-avatar', alt: '', hidden: true });
  ui.avatar.addEventListener('error', () => { ui.avatar.hidden = true; });
  ui.lang = tx(tx(h('button', { type: 'button', class: 'vl-tool', onclick: toggleLang }), 'lang.switch'),
    'lang.switch.label', null, 'aria-label');
  ui.end = tx(tx(h('button', { type: 'button', class: 'vl-tool', onclick: endChat }), 'talk.end'),
    'talk.end.label', null, 'aria-label');
  ui.minimize = embedded
    ? tx(h('button', { type: 'button', class: 'vl-tool vl-min', onclick: () => tellParent({ type: 'close' }) }, '—'),
      'talk.minimize.label', null, 'aria-label')
    : null;
  const header = h('header', { class: 'vl-header' },
    ui.avatar, h('div', { class: 'vl-heading' }, ui.title, ui.company, ui.agentName),
    h('div', { class: 'vl-tools' }, ui.lang, ui.end, ui.minimize));

  ui.status = h('p', { class: 'vl-status', role: 'status', 'aria-live': 'polite' });
  ui.earlier = tx(h('button', { type: 'button', class: 'vl-earlier', hidden: true, onclick: loadEarlier }),
    'talk.earlier');
  ui.list = tx(h('ol', { class: 'vl-list', role: 'log', 'aria-live': 'polite' }), 'talk.messages.label', null,
    'aria-label');
  ui.welcome = tx(h('li', { class: 'vl-system vl-welcome' }), 'talk.welcome');
  ui.list.append(ui.welcome);
  ui.typing = tx(h('p', { class: 'vl-typing', hidden: true, 'aria-live': 'polite' }), 'talk.typing');
  ui.scroller = h('div', { class: 'vl-scroller' }, ui.earlier, ui.list);

  ui.tabs = h('div', { class: 'vl-tabs', hidden: true });
  ui.leave = buildLeaveForm();
  ui.composer = buildComposer();
  root.replaceChildren(header, ui.status, ui.tabs, ui.scroller, ui.typing, ui.leave, ui.composer);
  onLang(() => {
    texts.forEach(paint);
    showStatus();
  });
}

function buildLeaveForm() {
  ui.leaveNote = tx(h('p', { class: 'vl-notice', role: 'note' }), 'talk.leave.unavailable');
  ui.leaveFields = h('div', { class: 'vl-leave-fields' });
  ui.leaveError = h('p', { class: 'vl-error', role: 'alert' });
  ui.leaveSubmit = tx(h('button', { type: 'submit', class: 'vl-send', disabled: true }), 'talk.leave.submit');
  return h('form', { class: 'vl-leave', hidden: true, onsubmit: submitLeave },
    tx(h('h2'), 'talk.leave.title'), ui.leaveNote, ui.leaveFields, ui.leaveError, ui.leaveSubmit);
}

// The tenant's leave-message form: its first active template with the
// template's active fields. Titles and choices are the tenant's plain text.
let leaveTemplate = null;
async function loadLeaveForm() {
  if (!FEATURES.leaveMessage || leaveTemplate) return;
  const found = await ok('/business/msgtpl/lists', { business_id: businessId, status: 1, page: 1, limit: 1 });
  const first = found && found.list && found.list[0];
  if (!first) return;
  const tpl = await ok('/business/msgtpl/detail', { business_id: businessId, id: first.id });
  if (!tpl || !tpl.fields_ids_list || !tpl.fields_ids_list.length) return;
  leaveTemplate = tpl;
  ui.leaveNote.hidden = true;
  ui.leaveFields.replaceChildren(...tpl.fields_ids_list.map((f) => leaveField(tpl.id + '_' + f.id, f)));
  ui.leaveSubmit.disabled = false;
}

function leaveField(key, field) {
  const need = field.isneed === '1';
  const title = [String(field.title ?? ''), need ? ' *' : ''];
  const choices = String(field.extra ?? '').split('|');
  if (field.types === 'radio' || field.types === 'checkbox') {
    const box = (choice, k) => h('label', { class: 'vl-choice' }, h('input', {
      type: field.types, name: field.types === 'radio' ? key : key + '_' + k, value: choice, 'data-key': key,
    }), choice);
    return h('fieldset', { class: 'vl-field', 'aria-required': need ? 'true' : null }, h('legend', {}, title),
      choices.map(box));
  }
  const input = field.types === 'select'
    ? h('select', { name: key, required: need }, h('option', { value: '' }, '—'), choices.map((c) => h('option', { value: c }, c)))
    : h(field.types === 'textarea' ? 'textarea' : 'input', { name: key, required: need, maxlength: 2000 });
  return h('label', { class: 'vl-field' }, h('span', {}, title), input);
}

// Every field is sent, answered or not, as the server reads the form:
// key template_field, a checkbox's choices as template_field_index.
function leaveAnswers(form) {
  const answers = [];
  for (const el of form.querySelectorAll('input, select, textarea')) {
    if ((el.type === 'radio' || el.type === 'checkbox') && !el.checked) continue;
    answers.push({ key: el.name, val: el.value.trim() });
  }
  return answers;
}

async function submitLeave(e) {
  e.preventDefault();
  if (!leaveTemplate) return;
  ui.leaveError.textContent = '';
  ui.leaveSubmit.disabled = true;
  const env = await call('/chat/leavemsg/add', {
    business_id: businessId, visiter_id: state.visitor.id, visiter_token: state.visitor.token,
    msgtpl_id: leaveTemplate.id, content: JSON.stringify(leaveAnswers(e.target)),
  }).catch(() => ({ msg: t('err.network') }));
  if (env.code === 200) {
    ui.leaveFields.replaceChildren(tx(h('p', { class: 'vl-rated', role: 'status' }), 'talk.leave.done'));
    ui.leaveSubmit.hidden = true;
    return;
  }
  ui.leaveError.textContent = env.msg;
  ui.leaveSubmit.disabled = false;
}

function buildComposer() {
  ui.input = tx(tx(h('textarea', { class: 'vl-input', rows: 2, maxlength: 5000 }), 'talk.input', null,
    'placeholder'), 'talk.input.label', null, 'aria-label');
  ui.input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      sendText();
    }
  });
  ui.input.addEventListener('input', sendTyping);
  ui.emojiPanel = h('div', {
    class: 'vl-emoji-panel', hidden: true, role: 'group',
    onkeydown: (e) => e.key === 'Escape' && toggleEmoji(),
  },
    EMOJI.map((em) => h('button', { type: 'button', 'aria-label': em, onclick: () => insertEmoji(em) }, em)));
  tx(ui.emojiPanel, 'talk.emoji.label', null, 'aria-label');
  ui.emojiBtn = tx(h('button', { type: 'button', class: 'vl-tool', 'aria-expanded': 'false', onclick: toggleEmoji },
    '☺'), 'talk.emoji.label', null, 'aria-label');
  ui.send = tx(tx(h('button', { type: 'button', class: 'vl-send', onclick: sendText }), 'talk.send'),
    'talk.send.label', null, 'aria-label');
  ui.error = h('p', { class: 'vl-error', role: 'alert' });
  ui.uploads = h('ul', { class: 'vl-uploads', 'aria-live': 'polite' });
  return h('div', { class: 'vl-composer' }, ui.emojiPanel, ui.error, ui.uploads,
    h('div', { class: 'vl-row' }, ui.emojiBtn, FEATURES.upload ? attachButtons() : null, ui.input, ui.send));
}

// A picture and a file button, each opening the file chooser of its kind.
function attachButtons() {
  const chooser = (accept, key, icon) => {
    const input = h('input', {
      type: 'file', accept, hidden: true,
      onchange: () => {
        [...input.files].forEach(sendFile);
        input.value = '';
      },
    });
    const button = tx(h('button', { type: 'button', class: 'vl-tool', onclick: () => input.click() }, icon),
      key, null, 'aria-label');
    return [input, button];
  };
  return [...chooser('image/*', 'talk.picture.label', '🖼'), ...chooser('', 'talk.file.label', '📎')];
}

// Uploads one file with its progress shown, then sends it as a picture (shown
// inline) or a file (a download link).
async function sendFile(file) {
  ui.error.textContent = '';
  if (file.size > MAX_UPLOAD_BYTES) {
    ui.error.textContent = t('upload.toolarge', { name: file.name });
    return;
  }
  const bar = h('progress', { max: 1, value: 0 });
  const row = h('li', { class: 'vl-upload' }, h('span', {}, t('upload.sending', { name: file.name })), bar);
  tx(bar, 'upload.progress.label', { name: file.name }, 'aria-label');
  ui.uploads.append(row);
  try {
    const stored = await upload(file, { businessId, onProgress: (f) => { bar.value = f; } });
    await send(isPicture(file) ? 'image' : 'file', attachmentBody(stored));
  } catch (e) {
    ui.error.textContent = t('talk.failed', { msg: e instanceof NetworkError ? t('err.network') : e.message });
  } finally {
    row.remove();
  }
}

function toggleEmoji() {
  const open = ui.emojiPanel.hidden;
  ui.emojiPanel.hidden = !open;
  ui.emojiBtn.setAttribute('aria-expanded', String(open));
  if (open) ui.emojiPanel.querySelector('button').focus();
  else ui.emojiBtn.focus();
}

function insertEmoji(em) {
  const { selectionStart: a, selectionEnd: b, value } = ui.input;
  ui.input.value = value.slice(0, a) + em + value.slice(b);
  ui.input.selectionStart = ui.input.selectionEnd = a + em.length;
  ui.emojiPanel.hidden = true;
  ui.emojiBtn.setAttribute('aria-expanded', 'false');
  ui.input.focus();
}

function showStatus() {
  const key = {
    connecting: 'conn.connecting',
    reconnecting: 'conn.reconnecting',
    failed: 'conn.failed',
  }[state.conn];
  let text = '';
  if (state.mode === 'ended') text = t('talk.ended');
  else if (key) text = t(key);
  else if (state.mode === 'assigning') text = t('talk.assigning');
  else if (state.mode === 'offline') text = t('talk.noagent');
  else if (state.mode === 'mail') text = t('talk.mailmode');
  else if (state.mode === 'robot') text = t('talk.robotmode');
  ui.status.textContent = text;
  ui.status.hidden = !text;
  ui.status.dataset.state = (state.mode === 'chat' || state.mode === 'robot') && !key ? 'online' : state.conn;
  document.body.dataset.mode = state.mode;
  document.body.dataset.conn = state.conn;
  ui.leave.hidden = state.mode !== 'offline';
  ui.composer.hidden = state.mode === 'offline' || state.mode === 'ended';
  ui.end.hidden = state.mode === 'ended';
}

function showAgent() {
  const a = state.agent;
  ui.agentName.textContent = a && a.online === '1' ? t('talk.agent', { name: a.nickname }) : '';
  ui.company.hidden = !!ui.agentName.textContent || !ui.company.textContent;
  const src = (a && safeUrl(a.headimg)) || state.logo;
  ui.avatar.hidden = !src;
  if (src) ui.avatar.src = src;
}

// ---------------------------------------------------------------------------
// Messages

function bodyOf(entry) {
  if (entry.retracted) return t(entry.dir === 'out' ? 'talk.retracted.me' : 'talk.retracted.other');
  if (entry.type === 'text' && entry.robot) {
    return robotNodes(entry.text, { onPerson: toPerson, personLabel: t('talk.toperson'), linkLabel: t('talk.linkview') });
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
function render(entry) {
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
  const canRetract = entry.dir === 'out' && !!entry.id && !entry.retracted && age(entry) < RETRACT_SECONDS;
  const controls = (entry.failed ? 'failed' : '') + (canRetract ? 'retract' : '');
  if (entry.drawn.controls !== controls) {
    while (meta.lastChild !== time) meta.lastChild.remove();
    if (entry.failed) {
      meta.append(h('span', { class: 'vl-error' }, t('talk.failed', { msg: t('err.network') })), h('button', {
        type: 'button', class: 'vl-linkbtn', onclick: () => resend(entry),
      }, t('talk.resend')));
    }
    if (canRetract) {
      meta.append(h('button', {
        type: 'button', class: 'vl-linkbtn vl-retract', 'aria-label': t('talk.retract.label'),
        onclick: () => retract(entry),
      }, t('talk.retract')));
    }
    entry.drawn.controls = controls;
  }
  // Only a line that has just learned its id may stand wrong.
  if (entry.drawn.id !== entry.id) {
    entry.drawn.id = entry.id;
    if (li.parentNode === ui.list) keepInOrder(entry);
  }
  return li;
}

function age(entry) {
  if (!entry.at) return Infinity;
  return (Date.now() - entry.at) / 1000;
}

function nowText() {
  const d = new Date();
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

function parseTime(text) {
  const m = /^(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)$/.exec(text || '');
  return m ? new Date(+m[1], m[2] - 1, +m[3], +m[4], +m[5], +m[6]).getTime() : 0;
}

function place(entry) {
  state.entries.push(entry);
  if (entry.id) state.byId.set(String(entry.id), entry);
  render(entry);
  keepInOrder(entry);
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

function scrollDown() {
  ui.scroller.scrollTop = ui.scroller.scrollHeight;
}

// Stored rows join the log: a line shown from a push or a send learns its
// id and time in place; the other rows become new lines in id order.
function merge(rows) {
  const fresh = [];
  joinRows(state.entries, rows, (row) => (row.receive_type === '1' ? 'out' : 'in'), {
    confirm(shown, row, id) {
      Object.assign(shown, {
        id, pending: false, failed: false, time: row.create_time, at: parseTime(row.create_time) || shown.at,
      });
      state.byId.set(id, shown);
      render(shown);
    },
    add(row, id) {
      const dir = row.receive_type === '1' ? 'out' : 'in';
      // The robot's answers carry its two link forms, read back from history too.
      const robot = dir === 'in' && !!state.robot && String(row.send_id) === state.robot;
      const entry = {
        id, dir, type: row.message_type || 'text', text: row.message, time: row.create_time,
        at: parseTime(row.create_time), robot, heard: false,
      };
      place(entry);
      fresh.push(entry);
    },
  });
  return fresh;
}

async function history(page) {
  const data = await ok('/chat/message/history', {
    business_id: businessId, myid: state.visitor.id, my_type: 2,
    visiter_token: state.visitor.token, page, limit: PAGE,
  });
  state.total = data.count;
  return data.list;
}

async function sync() {
  if (!state.visitor) return;
  const stick = nearBottom();
  const started = Date.now();
  const fresh = merge(await history(1));
  for (const e of state.entries) {
    if (!e.id && e.dir === 'out' && !e.inFlight && !e.failed && e.at < started) {
      e.failed = true;
      render(e);
    }
  }
  if (!state.pagesLoaded) state.pagesLoaded = 1;
  updateEarlier();
  if (stick || fresh.length) scrollDown();
}

let syncTimer = null;
function syncSoon() {
  clearTimeout(syncTimer);
  syncTimer = setTimeout(() => sync().catch(() => {}), 300);
}

function nearBottom() {
  return ui.scroller.scrollHeight - ui.scroller.scrollTop - ui.scroller.clientHeight < 80;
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
  ui.earlier.hidden = state.pagesLoaded * PAGE >= state.total;
}

// ---------------------------------------------------------------------------
// Talking

async function sendText() {
  const text = ui.input.value.trim();
  if (!text || state.mode === 'ended') return;
  ui.input.value = '';
  socket.cancelTyping();
  await send('text', text);
  ui.input.focus();
}

// `clientMsgId` is the message's own id: a message sent again (after its answer
// was lost) keeps it, so the server stores it once however often it arrives.
async function send(type, message, retried, clientMsgId = newMessageId()) {
  ui.error.textContent = '';
  const robot = state.mode === 'robot';
  if (!socket.connected || (!robot && !state.agent)) {
    ui.error.textContent = t('talk.failed', { msg: t('conn.reconnecting') });
    if (type === 'text') ui.input.value = ui.input.value || message;
    return;
  }
  const entry = {
    id: '', dir: 'out', type, text: message, time: nowText(), at: Date.now(), pending: true, clientMsgId,
  };
  place(entry);
  scrollDown();
  entry.inFlight = true;
  let env;
  try {
    const common = {
      client_id: socket.clientId, visiter_id: state.visitor.id, visiter_token: state.visitor.token,
      business_chat_id: configId, message_type: type, message, __refer__: refer, client_msg_id: clientMsgId,
      source_id: /Mobi|Android|iPhone/i.test(navigator.userAgent) ? 2 : 1,
    };
    env = robot
      ? await sendMessage('/chat/message/sendrobot', common)
      : await sendMessage('/chat/message/sendcustomer', {
        ...common, business_user_id: state.agent.business_user_id, party_client_id: state.agent.party_client_id,
      });
  } catch (e) {
    env = null;
  }
  entry.inFlight = false;
  if (!env || env.msg === BUSY) {
    // The answer was lost, not necessarily the message: the next sync
    // confirms it, or marks it failed with a way to send it again.
    setTimeout(() => sync().catch(() => {}), 3000);
    return;
  }
  if (env.code === 200) {
    entry.id = String(env.data.message_id);
    entry.pending = false;
    state.byId.set(entry.id, entry);
    render(entry);
    setTimeout(() => render(entry), RETRACT_SECONDS * 1000 + 500);
    if (robot && Number(env.data.to_people) === 1) toPerson();
    return;
  }
  entry.el.remove();
  state.entries.splice(state.entries.indexOf(entry), 1);
  // The agent went away since the window was assigned: ask again, once.
  if (env.code === 301 && !retried) {
    await assign();
    if (state.mode === 'chat' || state.mode === 'mail') return send(type, message, true, clientMsgId);
  }
  ui.error.textContent = t('talk.failed', { msg: env.msg });
  if (type === 'text' && !ui.input.value) ui.input.value = message;
}

function resend(entry) {
  entry.el.remove();
  state.entries.splice(state.entries.indexOf(entry), 1);
  send(entry.type, entry.text, false, entry.clientMsgId);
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

function sendTyping() {
  if (state.mode !== 'chat' || !state.agent) return;
  socket.typing({ source: 'visiter', business_user_id: String(state.agent.business_user_id), visiter_id: String(state.visitor.id) });
}

let typingTimer = null;
function showTyping() {
  ui.typing.hidden = false;
  clearTimeout(typingTimer);
  typingTimer = setTimeout(() => {
    ui.typing.hidden = true;
  }, 4000);
}

function systemLine(text) {
  ui.list.append(h('li', { class: 'vl-system' }, text));
  scrollDown();
}

function onFrame(frame) {
  let who = null;
  try {
    who = JSON.parse(frame.clientid);
  } catch (e) {
    /* frames of the hub itself carry a plain client id */
  }
  if (frame.type === 'inputing') {
    let notice = null;
    try {
      notice = JSON.parse(frame.message);
    } catch (e) {
      return;
    }
    if (notice && notice.source === 'business') showTyping();
    return;
  }
  if (frame.type === 'delmsg') {
    const entry = state.byId.get(String(frame.message));
    if (entry) {
      entry.retracted = true;
      render(entry);
    }
    return;
  }
  if (frame.type === 'comment' && who && who.comment_id) {
    if (FEATURES.rating) askRating(who);
    return;
  }
  if (frame.type === 'choose_customer' && who) {
    state.agent = { ...who };
    state.mode = 'chat';
    showAgent();
    showStatus();
    systemLine(frame.message);
    return;
  }
  if (who && (who.user_type === 'customer' || who.user_type === 'auto_robot')) {
    ui.typing.hidden = true;
    if (state.agent && who.user_type === 'customer' && String(who.id) === String(state.agent.business_user_id)) {
      state.agent.party_client_id = who.party_client_id || state.agent.party_client_id;
    }
    const stick = nearBottom();
    const pushed = {
      id: who.message_id ? String(who.message_id) : '', dir: 'in', type: frame.type, text: frame.message,
      time: nowText(), at: Date.now(), robot: who.user_type === 'auto_robot', heard: true,
    };
    if (!claim(state.entries, pushed)) place(pushed);
    if (stick) scrollDown();
    arrived();
    syncSoon();
  }
}

// The agent's rating prompt: five stars, answered once. The answer names the
// chat by the connection pair the prompt was sent to, so the page's client id
// of that moment is kept with it.
function askRating(record) {
  const clientId = socket.clientId;
  const note = h('p', { class: 'vl-error', role: 'alert' });
  const stars = [1, 2, 3, 4, 5].map((n) => tx(h('button', {
    type: 'button', class: 'vl-star', onclick: () => rate(n),
  }, '★'), 'talk.rate.star', { n }, 'aria-label'));
  const group = tx(h('div', { class: 'vl-stars', role: 'group' }, stars), 'talk.rate.label', null, 'aria-label');
  const li = h('li', { class: 'vl-system vl-rating' }, tx(h('p'), 'talk.rate.prompt'), group, note);
  ui.list.append(li);
  scrollDown();
  arrived();

  async function rate(score) {
    stars.forEach((b) => { b.disabled = true; });
    note.textContent = '';
    const env = await call('/chat/comment/comment', {
      client_id: clientId, party_client_id: record.party_client_id, comment_id: record.comment_id, score,
      visiter_id: state.visitor.id, visiter_token: state.visitor.token,
    }).catch(() => ({ msg: t('err.network') }));
    if (env.code === 200) {
      group.replaceWith(tx(h('p', { class: 'vl-rated', role: 'status' }), 'talk.rate.thanks', { n: score }));
      return;
    }
    note.textContent = env.msg;
    stars.forEach((b) => { b.disabled = false; });
  }
}

function arrived() {
  if (state.visible && !document.hidden) return;
  state.unread += 1;
  tellParent({ type: 'unread', count: state.unread });
}

// ---------------------------------------------------------------------------
// Arrival

// The configuration's title and company are plain text, its logo an address
// checked like any other, its welcome text the tenant's rich text shown
// through the sanitizer (loaded only when there is one).
async function loadConfig() {
  const cfg = await ok('/business/chat/detail', { business_id: businessId, id: configId });
  if (!cfg || String(cfg.id) !== String(configId)) return;
  if (cfg.web_title) keepTenantText(ui.title, cfg.web_title);
  ui.company.textContent = cfg.company || '';
  state.logo = safeUrl(cfg.company_logo);
  state.robot = /^[1-9]\d*$/.test(String(cfg.robot || '')) && String(cfg.status) === '1' ? String(cfg.robot) : '';
  showAgent();
  if (cfg.welcome) {
    const { renderRich } = await import('../shared/richtext.js');
    keepTenantText(ui.welcome);
    renderRich(ui.welcome, cfg.welcome);
  }
}

// The tenant's own words replace the catalogue's: the language switch leaves
// them alone.
function keepTenantText(el, text) {
  const i = texts.findIndex(([e]) => e === el);
  if (i >= 0) texts.splice(i, 1);
  if (text !== undefined) el.textContent = text;
}

// The tenant's tabs above the conversation: a link tab opens its page, a
// content tab shows its rich text, any other tab lists its quick questions.
// A question answers with its prepared content (read with sendknowledge) or
// opens its link.
async function loadTabs() {
  const data = await ok('/business/navigation/listnavitgation', { business_id: businessId });
  const tabs = (data && data.list) || [];
  if (!tabs.length) return;
  const { renderRich } = await import('../shared/richtext.js');
  const panel = h('div', { class: 'vl-tabpanel', role: 'tabpanel', hidden: true });
  let current = null;
  const open = (button, fill) => {
    const again = current === button;
    if (current) current.setAttribute('aria-selected', 'false');
    current = again ? null : button;
    panel.hidden = again;
    if (again) return;
    button.setAttribute('aria-selected', 'true');
    panel.replaceChildren();
    fill();
  };
  const items = tabs.map((tab) => {
    const title = String(tab.title ?? '');
    if (tab.types === '3') {
      const url = safeUrl(tab.url);
      return url ? h('a', { class: 'vl-tab', href: url, target: '_blank', rel: 'noopener noreferrer nofollow' }, title) : null;
    }
    const button = h('button', { type: 'button', class: 'vl-tab', role: 'tab', 'aria-selected': 'false' }, title);
    button.addEventListener('click', () => open(button, () => {
      if (tab.types === '4') renderRich(panel, tab.content);
      else panel.append(h('ul', { class: 'vl-questions' }, (tab.questions || []).map((q) => h('li', {}, question(q)))));
    }));
    return button;
  });
  ui.tabs.replaceChildren(h('div', { class: 'vl-tabbar', role: 'tablist' }, items), panel);
  ui.tabs.hidden = false;

  function question(q) {
    const title = String(q.title ?? '');
    if (q.types !== '1') {
      const url = safeUrl(q.url);
      return url ? h('a', { href: url, target: '_blank', rel: 'noopener noreferrer nofollow' }, title) : title;
    }
    return h('button', { type: 'button', class: 'vl-linkbtn', onclick: () => ask(q, title) }, title);
  }

  async function ask(q, title) {
    const row = await ok('/chat/message/sendknowledge', { business_id: businessId, know_id: q.id, know_type: 'question' })
      .catch(() => null);
    if (!row || !row.content) return;
    const answer = h('div', { class: 'vl-bubble' });
    renderRich(answer, row.content);
    ui.list.append(h('li', { class: 'vl-msg vl-out vl-local' }, h('div', { class: 'vl-bubble' }, title)),
      h('li', { class: 'vl-msg vl-in vl-knowledge' }, answer));
    scrollDown();
  }
}

function storageKey() {
  return 'velinor.visiter.' + businessId;
}

function remembered() {
  try {
    const v = JSON.parse(localStorage.getItem(storageKey()) || 'null');
    if (v && /^\d+$/.test(String(v.id)) && typeof v.token === 'string') return v;
  } catch (e) {
    /* nothing usable stored */
  }
  return null;
}

async function arrive() {
  const known = remembered();
  const row = await ok('/chat/message/getvisiter', {
    business_id: businessId, config_id: configId, visiter_id: known ? known.id : 0,
    visiter_token: known ? known.token : '',
    source_id: /Mobi|Android|iPhone/i.test(navigator.userAgent) ? 2 : 1,
  });
  state.visitor = { id: String(row.id), token: row.visiter_token, nickname: row.nickname };
  try {
    localStorage.setItem(storageKey(), JSON.stringify({ id: state.visitor.id, token: state.visitor.token }));
  } catch (e) {
    /* private mode: a new visitor next time */
  }
}

async function assign() {
  const env = await call('/chat/message/getcustomer', {
    business_id: businessId, config_id: configId, visiter_id: state.visitor.id,
    visiter_token: state.visitor.token, groups_ids: params.get('groups_ids') || '',
  });
  if (env.code === 200) {
    state.agent = env.data;
    state.mode = env.data.online === '1' ? 'chat' : 'mail';
  } else if (env.code === 301) {
    state.agent = null;
    state.mode = 'offline';
    loadLeaveForm().catch(() => {});
  } else {
    throw new Error(env.msg);
  }
  showAgent();
  showStatus();
}

async function onJoin(clientId) {
  try {
    await ok('/business/user/bindws', {
      client_id: clientId, myid: state.visitor.id, my_type: 2, visiter_token: state.visitor.token,
    });
    state.conn = 'online';
    await state.configured;
    // A window whose configuration has a robot talks to it first; the robot's
    // person link or the tenant's hand-over words lead to an agent.
    if (state.mode === 'assigning' && FEATURES.robot && state.robot) state.mode = 'robot';
    if (state.mode !== 'chat' && state.mode !== 'robot') await assign();
    showStatus();
    await sync();
  } catch (e) {
    if (e instanceof NetworkError) socket.drop();
    else {
      ui.error.textContent = e.message;
      showStatus();
    }
  }
}

// The robot's "person" link: leave the robot channel for a human agent.
async function toPerson() {
  state.mode = 'assigning';
  showStatus();
  await assign().catch((e) => {
    ui.error.textContent = e.message;
  });
}

async function endChat() {
  const clientId = socket.clientId;
  socket.stop();
  state.mode = 'ended';
  state.conn = 'closed';
  showStatus();
  await call('/chat/message/close', {
    myid: state.visitor.id, my_type: 2, myclientid: clientId, visiter_token: state.visitor.token,
  }).catch(() => {});
}

// ---------------------------------------------------------------------------
// The embedding page (see the embed script) opens and closes the window.

function tellParent(msg) {
  if (embedded) window.parent.postMessage({ velinor: 1, ...msg }, '*');
}

window.addEventListener('message', (e) => {
  if (e.source !== window.parent || !e.data || e.data.velinor !== 1) return;
  if (e.data.type === 'visible') {
    state.visible = !!e.data.open;
    if (state.visible) {
      state.unread = 0;
      tellParent({ type: 'unread', count: 0 });
      ui.input.focus();
      scrollDown();
    }
  }
});

document.addEventListener('visibilitychange', () => {
  if (!document.hidden && state.visible) state.unread = 0;
});

const socket = new LiveSocket({
  onJoin,
  onFrame,
  onState: (s) => {
    state.conn = s;
    showStatus();
  },
});

async function main() {
  build();
  document.body.classList.toggle('vl-embedded', embedded);
  if (!businessId || !configId) {
    state.mode = 'ended';
    showStatus();
    ui.status.textContent = t('talk.missing');
    return;
  }
  showStatus();
  if (FEATURES.chatConfig) state.configured = loadConfig().catch(() => {});
  if (FEATURES.quickQuestions) loadTabs().catch(() => {});
  for (let attempt = 0; ; attempt++) {
    try {
      await arrive();
      break;
    } catch (e) {
      if (!(e instanceof NetworkError)) {
        state.conn = 'failed';
        showStatus();
        ui.status.textContent = e.message;
        return;
      }
      state.conn = 'reconnecting';
      showStatus();
      await new Promise((r) => setTimeout(r, Math.min(15000, 1000 * 2 ** attempt)));
    }
  }
  socket.start();
  tellParent({ type: 'ready' });
}

main();
