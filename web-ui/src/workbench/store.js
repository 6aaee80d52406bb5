// The workbench's state: the agent's session, its live connection and the
// conversations with the visitors it sees. Components only read this and
// call its actions.
import { reactive } from 'vue';
import { call, ok, NetworkError, BUSY, newMessageId, sendMessage } from '../shared/api.js';
import { LiveSocket } from '../shared/socket.js';
import { t } from '../shared/i18n.js';
import { upload, attachmentBody, isPicture, MAX_UPLOAD_BYTES } from '../shared/upload.js';
import {
  inIdOrder, isInIdOrder, claim, mergeRows, hasEarlier as earlier, timeText, PAGE,
} from '../shared/conversation.js';

const SESSION_KEY = 'velinor.agent';

export const store = reactive({
  me: null, // the log-in row: id, business_id, token, nickname, business_chat_id …
  conn: 'connecting',
  online: '1',
  unreadAtBind: 0,
  visitors: {}, // id -> conversation
  order: [], // visitor ids, most recent activity first
  activeId: '',
  colleagues: [],
  notice: '',
  error: '',
  canned: null, // the knowledge base's grouped view: [{id, title, kind, entries: [{id, title, text}]}]
  leaveUnread: 0, // the tenant's leave messages nobody has opened yet
});

let socket = null;
let seq = 0; // a stable key per shown message, kept when the server confirms it

function conversation(id) {
  id = String(id);
  if (!store.visitors[id]) {
    store.visitors[id] = {
      id, nickname: '', fromUrl: '', fromTitle: '', headimg: '', online: false, party: '', unread: 0,
      messages: [], pages: 0, total: 0, typing: false, handedTo: '', handedBy: '', loaded: false, uploads: [],
    };
  }
  return store.visitors[id];
}

function touch(id) {
  id = String(id);
  store.order = [id, ...store.order.filter((x) => x !== id)];
}

function parse(text) {
  try {
    return JSON.parse(text);
  } catch (e) {
    return null;
  }
}

// ---------------------------------------------------------------------------
// Session

export function restore() {
  try {
    const me = JSON.parse(localStorage.getItem(SESSION_KEY) || 'null');
    if (me && /^[0-9a-f]{32}$/.test(me.token)) return me;
  } catch (e) {
    /* nothing usable stored */
  }
  return null;
}

export async function login(username, password) {
  const me = await ok('/business/user/login', { username, password });
  localStorage.setItem(SESSION_KEY, JSON.stringify(me));
  await start(me);
}

export async function resume() {
  const me = restore();
  if (!me) return false;
  try {
    const row = await ok('/business/user/getuserinfo', { token: me.token });
    Object.assign(me, row || {}, { token: me.token });
  } catch (e) {
    if (e instanceof NetworkError) throw e;
    localStorage.removeItem(SESSION_KEY);
    return false;
  }
  await start(me);
  return true;
}

async function start(me) {
  store.me = me;
  store.online = me.online === '0' ? '0' : '1';
  socket = new LiveSocket({ onJoin, onFrame, onState: (s) => { store.conn = s; } });
  socket.start();
  seed().catch(() => {});
  loadColleagues().catch(() => {});
  loadLeaveUnread().catch(() => {});
}

export async function logout() {
  const token = store.me && store.me.token;
  if (socket) socket.stop();
  socket = null;
  localStorage.removeItem(SESSION_KEY);
  store.me = null;
  store.visitors = {};
  store.order = [];
  store.activeId = '';
  if (token) await call('/business/user/logout', { token }).catch(() => {});
}

function expired(e) {
  if (e && e.code === 300) {
    logout();
    return true;
  }
  return false;
}

async function onJoin(clientId) {
  try {
    const data = await ok('/business/user/bindws', {
      client_id: clientId, myid: store.me.id, my_type: 1, token: store.me.token,
    });
    store.unreadAtBind = data ? data.unread : 0;
    const st = await ok('/business/user/transonline', { token: store.me.token }, { method: 'GET' });
    store.online = st.online === '1' ? '1' : '0';
    store.conn = 'online';
    // Whatever was missed while the line was down.
    for (const id of store.order) if (store.visitors[id].loaded) syncSoon(id);
  } catch (e) {
    if (expired(e)) return;
    if (e instanceof NetworkError) socket.drop();
    else store.error = e.message;
  }
}

export async function toggleOnline() {
  store.error = '';
  const env = await call('/business/user/transonline', { token: store.me.token });
  if (env.code !== 200) {
    if (env.code === 300) return logout();
    store.error = env.msg;
    if (env.data) store.online = env.data.online;
    return;
  }
  store.online = env.data.online;
  // A page bound while busy was not given the agent's pushes: bind it now.
  if (store.online === '1' && socket && socket.clientId) onJoin(socket.clientId);
}

// The visitors the agent talked with lately, from its own message history.
async function seed() {
  const data = await ok('/chat/message/history', {
    business_id: store.me.business_id, myid: store.me.id, my_type: 1, token: store.me.token, limit: 50,
  });
  for (const row of [...(data.list || [])].reverse()) {
    const vid = row.receive_type === '1' ? row.send_id : row.receive_id;
    const c = conversation(vid);
    if (!c.party) c.party = String(row.client_id || '').split('|')[0];
    touch(vid);
  }
}

// The tenant's unread leave messages, counted by the server; pushes add to it.
export async function loadLeaveUnread() {
  const data = await ok('/chat/leavemsg/lists', { token: store.me.token, page: 1, limit: 1 });
  store.leaveUnread = Number((data && data.unread) || 0);
}

// Who is there to take a visitor: asked again whenever the hand-over is
// offered, so an agent who came or went since shows as such.
export async function loadColleagues() {
  const data = await ok('/business/user/lists', { token: store.me.token, limit: 100 });
  const rows = Array.isArray(data) ? data : (data && (data.list || data.data)) || [];
  store.colleagues = rows.filter((r) => String(r.id) !== String(store.me.id) && String(r.status) !== '0');
}

// ---------------------------------------------------------------------------
// Pushes

function onFrame(frame) {
  const who = parse(frame.clientid);
  switch (frame.type) {
    case 'visiter_join':
    case 'visiter_level': {
      const row = parse(frame.message) || {};
      if (!who || !who.id) return;
      const c = conversation(who.id);
      c.nickname = row.nickname || c.nickname;
      c.fromUrl = row.from_url || c.fromUrl;
      c.fromTitle = row.from_url ? row.from_title || '' : c.fromTitle;
      c.online = frame.type === 'visiter_join';
      c.typing = false;
      if (c.online) {
        c.party = who.party_client_id || c.party;
        c.handedTo = '';
        touch(who.id);
      }
      return;
    }
    case 'inputing': {
      const n = parse(frame.message);
      if (!n || n.source !== 'visiter') return;
      const c = conversation(n.visiter_id);
      c.typing = true;
      clearTimeout(c.typingTimer);
      c.typingTimer = setTimeout(() => { c.typing = false; }, 4000);
      return;
    }
    case 'delmsg': {
      if (!who) return;
      const c = store.visitors[String(who.id)];
      const m = c && c.messages.find((x) => x.id === String(frame.message));
      if (m) m.retracted = true;
      return;
    }
    case 'choose_customer': {
      if (!who || !who.visiter_id) return;
      const c = conversation(who.visiter_id);
      const mine = String(who.business_user_id) === String(store.me.id);
      c.handedTo = mine ? '' : who.nickname;
      if (mine) {
        // Taken over from a colleague: the visitor by name, the conversation
        // so far (read afresh), and who handed it over.
        c.nickname = who.visiter_nickname || c.nickname;
        c.handedBy = String(who.from_business_user_id || '') === String(store.me.id) ? '' : who.from_nickname || '';
        c.online = true;
        touch(who.visiter_id);
        if (c.loaded || store.activeId === c.id) syncSoon(c.id);
      }
      loadColleagues().catch(() => {});
      return;
    }
    case 'leavemsg':
      store.leaveUnread += 1;
      return;
    default:
      // A visitor writing to the robot is shown too: the agent may step in.
      if (who && (who.user_type === 'visiter' || who.user_type === 'auto_visiter')) incoming(frame, who);
  }
}

function incoming(frame, who) {
  const c = conversation(who.id);
  c.nickname = who.nickname || c.nickname;
  c.headimg = who.headimg || c.headimg;
  c.party = who.party_client_id || c.party;
  c.online = true;
  c.typing = false;
  c.handedTo = '';
  // The push carries no time: the arrival stands for it, as for one's own sends.
  const pushed = { key: ++seq, id: who.message_id ? String(who.message_id) : '', dir: 'in', type: frame.type, text: frame.message, time: timeText(Date.now()), at: Date.now(), heard: true };
  if (!claim(c.messages, pushed)) c.messages.push(pushed);
  touch(who.id);
  const seen = store.activeId === c.id && !document.hidden;
  if (seen) markRead(c.id);
  else {
    c.unread += 1;
    alertNew(c, frame);
  }
  syncSoon(c.id);
}

// A sound and a desktop notification when a message comes while the tab is
// in the background.
function alertNew(c, frame) {
  if (!document.hidden) return;
  beep();
  if ('Notification' in window && Notification.permission === 'granted') {
    const text = frame.type === 'text' ? frame.message : t('talk.image');
    const n = new Notification(t('wb.title'), { body: t('wb.newmsg', { name: c.nickname || c.id, text }), tag: 'velinor-' + c.id });
    n.onclick = () => {
      window.focus();
      open(c.id);
      n.close();
    };
  }
}

let audio = null;
function beep() {
  try {
    audio = audio || new (window.AudioContext || window.webkitAudioContext)();
    const osc = audio.createOscillator();
    const gain = audio.createGain();
    osc.frequency.value = 880;
    gain.gain.setValueAtTime(0.15, audio.currentTime);
    gain.gain.exponentialRampToValueAtTime(0.001, audio.currentTime + 0.4);
    osc.connect(gain).connect(audio.destination);
    osc.start();
    osc.stop(audio.currentTime + 0.4);
  } catch (e) {
    /* no sound on this device */
  }
}

export async function enableNotifications() {
  if (!('Notification' in window)) return 'denied';
  return Notification.requestPermission();
}

// ---------------------------------------------------------------------------
// One conversation

// The visitor's whole conversation with the tenant, whoever answered it (a
// colleague who handed it over, the robot): the agent sees what was said.
async function historyPage(c, page) {
  const data = await ok('/chat/message/history', {
    business_id: store.me.business_id, myid: '', other_id: c.id, my_type: 1,
    token: store.me.token, page, limit: PAGE,
  });
  c.total = data.count;
  return data.list || [];
}

// Stored rows join what is shown: a line shown from a push or a send learns
// its id and time (its key, and so its element, stays); the other rows are
// new lines. Sorting a list already in order would still make the pane look
// again, so the list is sorted only when a line stands wrong.
function merge(c, rows) {
  const me = String(store.me.id);
  mergeRows(c.messages, rows, (row) => (row.receive_type === '1' ? 'in' : 'out'), (line, row) => ({
    key: ++seq, ...line,
    // An answer of somebody else (a colleague, the robot): shown, not this agent's to retract.
    by: line.dir === 'out' && String(row.send_id) !== me ? String(row.send_nickname || '') || '—' : '',
  }));
  for (const row of rows) if (!c.party && row.client_id) c.party = String(row.client_id).split('|')[0];
  dropRepeats(c.messages);
  if (!isInIdOrder(c.messages)) c.messages.sort(inIdOrder);
}

// One message id is one line, whichever of the push, the send's answer and
// the history showed it first: a later line of a shown id goes.
function dropRepeats(lines) {
  const shown = new Set();
  for (let i = 0; i < lines.length; i += 1) {
    const { id } = lines[i];
    if (!id) continue;
    if (shown.has(id)) lines.splice(i--, 1);
    else shown.add(id);
  }
}

const syncTimers = {};
function syncSoon(id) {
  clearTimeout(syncTimers[id]);
  syncTimers[id] = setTimeout(() => sync(id).catch(() => {}), 300);
}

async function sync(id) {
  const c = store.visitors[id];
  if (!c) return;
  merge(c, await historyPage(c, 1));
  c.pages = Math.max(c.pages, 1);
  c.loaded = true;
}

export async function loadEarlier(id) {
  const c = store.visitors[id];
  merge(c, await historyPage(c, c.pages + 1));
  c.pages += 1;
}

export function hasEarlier(c) {
  return earlier(c.pages, c.total);
}

export async function open(id) {
  id = String(id);
  store.activeId = id;
  const c = conversation(id);
  if (!c.loaded) await sync(id).catch((e) => { store.error = e.message; });
  markRead(id);
}

// Closes the conversation: the visitor's window is told it ended (and may
// start anew), and it leaves the agent's list.
export async function closeConversation(id) {
  id = String(id);
  store.error = '';
  const c = store.visitors[id];
  if (c && c.online) {
    const env = await call('/chat/message/endchat', { token: store.me.token, visiter_id: id })
      .catch(() => ({ msg: t('err.network') }));
    if (env.code !== 200) {
      if (!expired(env)) store.error = env.msg;
      return;
    }
  }
  delete store.visitors[id];
  store.order = store.order.filter((x) => x !== id);
  if (store.activeId === id) store.activeId = '';
}

function markRead(id) {
  const c = store.visitors[id];
  if (!c) return;
  c.unread = 0;
  call('/chat/message/read', { visiter_id: id, token: store.me.token }).catch(() => {});
}

// Answers whether the message stays shown (sent, or kept to be sent again).
export async function reply(id, text, type = 'text') {
  const c = store.visitors[id];
  store.error = '';
  if (socket) socket.cancelTyping();
  // Reactive from the start, so that learning its id updates the line it has.
  const m = reactive({
    key: ++seq, id: '', dir: 'out', type, text, time: '', at: Date.now(), pending: true, clientMsgId: newMessageId(),
  });
  c.messages.push(m);
  return deliver(c, m);
}

// A message kept after its answer was lost goes again under its own
// client_msg_id: the server stores it once however often it arrives.
export async function resend(id, m) {
  const c = store.visitors[id];
  store.error = '';
  const shown = c.messages.find((x) => x.key === m.key);
  if (!shown) return false;
  Object.assign(shown, { failed: false, pending: true });
  return deliver(c, shown);
}

async function deliver(c, m) {
  let env = null;
  try {
    env = await sendMessage('/chat/message/sendvisite', {
      token: store.me.token, client_id: socket ? socket.clientId : '', party_client_id: c.party || c.id,
      visiter_id: c.id, message: m.text, message_type: m.type, business_chat_id: store.me.business_chat_id || 0,
      client_msg_id: m.clientMsgId,
    });
  } catch (e) {
    env = null;
  }
  const shown = c.messages.find((x) => x.key === m.key) || m;
  if (env && env.code === 200) {
    Object.assign(shown, { id: String(env.data.message_id), pending: false, time: shown.time || timeText(Date.now()) });
    dropRepeats(c.messages);
    touch(c.id);
    return true;
  }
  if (!env || env.msg === BUSY) {
    // Perhaps stored, perhaps not: shown as not sent, to be sent again as itself.
    Object.assign(shown, { pending: false, failed: true });
    return true;
  }
  c.messages.splice(c.messages.indexOf(shown), 1);
  if (expired(env)) return false;
  store.error = env.msg;
  return false;
}

// Uploads a picture or file with its progress shown in the pane, then sends it.
export async function sendFile(id, file) {
  const c = store.visitors[id];
  store.error = '';
  if (file.size > MAX_UPLOAD_BYTES) {
    store.error = t('upload.toolarge', { name: file.name });
    return;
  }
  const job = reactive({ key: ++seq, name: file.name, progress: 0 });
  c.uploads.push(job);
  try {
    const stored = await upload(file, {
      businessId: store.me.business_id, onProgress: (f) => { job.progress = f; },
    });
    await reply(id, attachmentBody(stored), isPicture(file) ? 'image' : 'file');
  } catch (e) {
    store.error = t('talk.failed', { msg: e instanceof NetworkError ? t('err.network') : e.message });
  } finally {
    c.uploads.splice(c.uploads.indexOf(job), 1);
  }
}

export async function retract(id, m) {
  const env = await call('/chat/message/delmsg', {
    myid: store.me.id, my_type: 1, message_id: m.id, token: store.me.token,
  }).catch(() => ({ msg: t('err.network') }));
  if (env.code === 200) m.retracted = true;
  else store.error = env.msg;
}

export function typing(id) {
  if (!socket) return;
  socket.typing({ source: 'business', business_user_id: String(store.me.id), visiter_id: String(id) });
}

// Asks the visitor's page for a rating of this chat (one per chat and agent).
export async function askRating(id) {
  const c = store.visitors[id];
  store.error = '';
  store.notice = '';
  const env = await call('/chat/comment/pushcomment', {
    token: store.me.token, client_id: socket ? socket.clientId : '', party_client_id: c.party, visiter_id: c.id,
  }).catch(() => ({ msg: t('err.network') }));
  if (env.code === 200) store.notice = t('wb.rate.sent');
  else if (!expired(env)) store.error = env.msg;
}

// Canned replies: the knowledge entries the agent may use (the tenant's
// shared kinds and the agent's own), by category. The entries are the
// tenant's rich text; a reply takes their plain text.
export async function loadCanned() {
  const [data, { sanitize }] = await Promise.all([
    // The agent's own entries come by its token.
    ok('/business/knowledge/customerlist', { business_id: store.me.business_id, token: store.me.token }),
    import('../shared/richtext.js'),
  ]);
  const plain = (html) => sanitize(html).textContent.trim();
  store.canned = ['cate1', 'cate2', 'cate3'].flatMap((group) => (data && data[group]) || [])
    .map((cate) => ({
      id: String(cate.id), title: String(cate.title ?? ''),
      entries: (cate.lists || []).map((e) => ({ id: String(e.id), title: String(e.title ?? ''), text: plain(e.content) })),
    }))
    .filter((cate) => cate.entries.length);
}

export async function handOver(id, agentId) {
  store.error = '';
  store.notice = '';
  const env = await call('/business/user/choosecustomer', {
    token: store.me.token, visiter_id: id, business_user_id: agentId,
  }).catch(() => ({ msg: t('err.network') }));
  if (env.code !== 200) {
    store.error = env.msg;
    return false;
  }
  const who = store.colleagues.find((x) => String(x.id) === String(agentId));
  store.notice = t('wb.transfer.done', { name: who ? who.nickname : agentId });
  return true;
}
