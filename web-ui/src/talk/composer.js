// The window's composer: text with emoji, pictures and files with their
// progress, and the sending of each as one message that may be sent again.
import { NetworkError, BUSY, newMessageId, sendMessage } from '../shared/api.js';
import { t } from '../shared/i18n.js';
import { h } from '../shared/dom.js';
import { upload, attachmentBody, isPicture, MAX_UPLOAD_BYTES } from '../shared/upload.js';
import { state, ui, businessId, configId, refer, sourceId, tx, scrollDown } from './state.js';
import { render, place, unplace, newLine, sync } from './log.js';
import { carry } from './leave.js';

const EMOJI = ['😀', '😂', '😊', '😍', '🤔', '😅', '😭', '😡', '👍', '👎', '👏', '🙏', '💪', '🎉', '❤️', '💔',
  '🌹', '☕', '🍺', '🎁', '⭐', '✅', '❌', '❓'];

// What sending needs of the session: asking for an agent again, and leaving
// the robot for a person (set by the window's start-up).
export const session = { async assign() {}, toPerson() {} };

export function buildComposer() {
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
    onkeydown: (e) => {
      // Escape closes the panel, not the window.
      if (e.key !== 'Escape') return;
      e.preventDefault();
      toggleEmoji();
    },
  },
    EMOJI.map((em) => h('button', { type: 'button', 'aria-label': em, onclick: () => insertEmoji(em) }, em)));
  tx(ui.emojiPanel, 'talk.emoji.label', null, 'aria-label');
  ui.emojiBtn = tx(h('button', { type: 'button', class: 'vl-tool', 'aria-expanded': 'false', onclick: toggleEmoji },
    '☺'), 'talk.emoji.label', null, 'aria-label');
  ui.send = tx(tx(h('button', { type: 'button', class: 'vl-send', onclick: sendText }), 'talk.send'),
    'talk.send.label', null, 'aria-label');
  ui.error = h('p', { class: 'vl-error', role: 'alert' });
  ui.uploads = h('ul', { class: 'vl-uploads', 'aria-live': 'polite' });
  ui.composer = h('div', { class: 'vl-composer' }, ui.emojiPanel, ui.error, ui.uploads,
    h('div', { class: 'vl-row' }, ui.emojiBtn, attachButtons(), ui.input, ui.send));
  return ui.composer;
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

async function sendText() {
  const text = ui.input.value.trim();
  if (!text || state.mode === 'ended') return;
  ui.input.value = '';
  state.socket.cancelTyping();
  await send('text', text);
  ui.input.focus();
}

// `clientMsgId` is the message's own id: a message sent again (after its answer
// was lost) keeps it, so the server stores it once however often it arrives.
async function send(type, message, retried, clientMsgId = newMessageId()) {
  const { socket } = state;
  ui.error.textContent = '';
  const robot = state.mode === 'robot';
  if (!socket.connected || (!robot && !state.agent)) {
    ui.error.textContent = t('talk.failed', { msg: t('conn.reconnecting') });
    if (type === 'text') ui.input.value = ui.input.value || message;
    return;
  }
  const entry = newLine({ dir: 'out', type, text: message, pending: true, clientMsgId });
  place(entry);
  scrollDown();
  entry.inFlight = true;
  let env;
  try {
    const common = {
      client_id: socket.clientId, visiter_id: state.visitor.id, visiter_token: state.visitor.token,
      business_chat_id: configId, message_type: type, message, __refer__: refer, client_msg_id: clientMsgId,
      source_id: sourceId,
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
    render(entry);
    if (robot && Number(env.data.to_people) === 1) session.toPerson();
    return;
  }
  unplace(entry);
  // The agent went away since the window was assigned: ask again, once.
  if (env.code === 301 && !retried) {
    state.left = true;
    await session.assign();
    if (state.mode === 'chat' || state.mode === 'mail') return send(type, message, true, clientMsgId);
  }
  ui.error.textContent = t('talk.failed', { msg: env.msg });
  if (type !== 'text') return;
  // Nobody is left to answer: what the visitor wrote goes into the
  // leave-message form, and stays in the box too.
  if (state.mode === 'offline') carry(message);
  if (!ui.input.value) ui.input.value = message;
}

export function resend(entry) {
  unplace(entry);
  send(entry.type, entry.text, false, entry.clientMsgId);
}

function sendTyping() {
  if (state.mode !== 'chat' || !state.agent) return;
  state.socket.typing({
    source: 'visiter', business_user_id: String(state.agent.business_user_id), visiter_id: String(state.visitor.id),
  });
}
