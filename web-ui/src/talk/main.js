// The visitor's chat window (/talk?business_id=…&config_id=…). Written without
// a framework: it is loaded on every tenant's site, so it stays small. This
// module is the window's session: arrival, the agent it is given, the live
// connection and its reconnects, and the pushes that come over it. The other
// parts: state.js (what they share), log.js (the message log), composer.js,
// tabs.js (tabs and quick questions), leave.js (leave-message form), rating.js.
import { call, ok, NetworkError } from '../shared/api.js';
import { LiveSocket } from '../shared/socket.js';
import { t, onLang, toggleLang, lang, chosenLang } from '../shared/i18n.js';
import { h, safeUrl } from '../shared/dom.js';
import {
  state, ui, params, businessId, configId, embedded, sourceId, tx, keepTenantText, tellParent, fromParent, scrollDown,
} from './state.js';
import { actions, buildLog, sync, pushed, retracted, systemLine, newLine } from './log.js';
import { buildComposer, resend, session } from './composer.js';
import { buildTabs, loadTabs } from './tabs.js';
import { buildLeaveForm, loadLeaveForm } from './leave.js';
import { askRating } from './rating.js';

// ---------------------------------------------------------------------------
// Layout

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
  ui.restart = tx(h('button', { type: 'button', class: 'vl-send vl-restart', hidden: true, onclick: restart }),
    'talk.restart');
  ui.typing = tx(h('p', { class: 'vl-typing', hidden: true, 'aria-live': 'polite' }), 'talk.typing');
  root.replaceChildren(header, ui.status, buildTabs(), buildLog(), ui.typing, buildLeaveForm(), ui.restart,
    buildComposer());
  onLang(showStatus);
  // The embedding page labels its button in the window's language, and keeps
  // the visitor's choice for the next visit.
  tellParent({ type: 'lang', lang: lang(), chosen: chosenLang() });
  onLang((l) => tellParent({ type: 'lang', lang: l, chosen: true }));
}

function showStatus() {
  const key = {
    connecting: 'conn.connecting',
    reconnecting: 'conn.reconnecting',
    failed: 'conn.failed',
  }[state.conn];
  let text = '';
  if (state.mode === 'ended') text = t(state.endedBy === 'agent' ? 'talk.ended.agent' : 'talk.ended');
  else if (key) text = t(key);
  else if (state.mode === 'assigning') text = t('talk.assigning');
  else if (state.mode === 'offline') text = t(state.left ? 'talk.left' : 'talk.noagent');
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
  ui.restart.hidden = state.mode !== 'ended';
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
// Pushes

let typingTimer = null;
function showTyping() {
  ui.typing.hidden = false;
  clearTimeout(typingTimer);
  typingTimer = setTimeout(() => {
    ui.typing.hidden = true;
  }, 4000);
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
    retracted(frame.message);
    return;
  }
  if (frame.type === 'comment' && who && who.comment_id) {
    askRating(who);
    return;
  }
  if (frame.type === 'chat_end') {
    // The agent closed the conversation: the window says so and offers a new one.
    if (state.mode !== 'chat') return;
    state.mode = 'ended';
    state.endedBy = 'agent';
    state.agent = null;
    ui.typing.hidden = true;
    showAgent();
    showStatus();
    systemLine(h('li', { class: 'vl-system' }, frame.message));
    return;
  }
  if (frame.type === 'choose_customer' && who) {
    state.agent = { ...who };
    state.mode = 'chat';
    showAgent();
    showStatus();
    systemLine(h('li', { class: 'vl-system' }, frame.message));
    return;
  }
  if (who && (who.user_type === 'customer' || who.user_type === 'auto_robot')) {
    ui.typing.hidden = true;
    if (state.agent && who.user_type === 'customer' && String(who.id) === String(state.agent.business_user_id)) {
      state.agent.party_client_id = who.party_client_id || state.agent.party_client_id;
    }
    const robot = who.user_type === 'auto_robot';
    // A robot's line keeps what was pushed (its person link) to show, and is
    // known in the history by the body the server stored.
    const text = robot && actions.storedBody ? actions.storedBody(frame.message) : frame.message;
    pushed(newLine({
      id: who.message_id ? String(who.message_id) : '', dir: 'in', type: frame.type, text,
      shown: frame.message, robot, heard: true,
    }));
  }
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
  const robot = /^[1-9]\d*$/.test(String(cfg.robot || '')) && String(cfg.status) === '1' ? String(cfg.robot) : '';
  if (robot) ({ robotNodes: actions.robotNodes, storedBody: actions.storedBody } = await import('../shared/robotlinks.js'));
  state.robot = robot;
  showAgent();
  if (cfg.welcome) {
    const { renderRich } = await import('../shared/richtext.js');
    keepTenantText(ui.welcome);
    renderRich(ui.welcome, cfg.welcome);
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
    visiter_token: known ? known.token : '', source_id: sourceId,
    // The page the window is embedded in, as its embed script names it.
    from_url: params.get('from_url') || '', from_title: params.get('from_title') || '',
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
    if (state.mode === 'assigning' && state.robot) state.mode = 'robot';
    if (state.mode !== 'chat' && state.mode !== 'robot') await assign();
    showStatus();
    await sync();
  } catch (e) {
    if (e instanceof NetworkError) state.socket.drop();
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

// A new conversation after the last one ended, by either side: the visitor
// is given an agent (or the robot) again, over the same connection or a new one.
async function restart() {
  state.mode = 'assigning';
  state.endedBy = '';
  state.left = false;
  showStatus();
  if (!state.socket.connected) {
    state.conn = 'connecting';
    showStatus();
    state.socket.start();
    return;
  }
  await state.configured;
  if (state.robot) state.mode = 'robot';
  else await assign().catch((e) => { ui.error.textContent = e.message; });
  showStatus();
  ui.input.focus();
}

async function endChat() {
  const clientId = state.socket.clientId;
  state.socket.stop();
  state.mode = 'ended';
  state.endedBy = 'visitor';
  state.conn = 'closed';
  showStatus();
  await call('/chat/message/close', {
    myid: state.visitor.id, my_type: 2, myclientid: clientId, visiter_token: state.visitor.token,
  }).catch(() => {});
}

// ---------------------------------------------------------------------------
// The embedding page (see the embed script) opens and closes the window.

window.addEventListener('message', (e) => {
  if (!fromParent(e)) return;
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

// Escape closes the embedded window (a panel open inside it closes first).
document.addEventListener('keydown', (e) => {
  if (e.key === 'Escape' && embedded && !e.defaultPrevented) tellParent({ type: 'close' });
});

document.addEventListener('visibilitychange', () => {
  if (!document.hidden && state.visible) state.unread = 0;
});

Object.assign(actions, { toPerson, resend });
Object.assign(session, { assign, toPerson });
state.socket = new LiveSocket({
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
  state.configured = loadConfig().catch(() => {});
  loadTabs().catch(() => {});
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
  state.socket.start();
}

main();
