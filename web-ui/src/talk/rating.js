// The agent's rating prompt: five stars, answered once. The answer names the
// chat by the connection pair the prompt was sent to, so the page's client id
// of that moment is kept with it.
import { call } from '../shared/api.js';
import { t } from '../shared/i18n.js';
import { h } from '../shared/dom.js';
import { state, tx } from './state.js';
import { systemLine, arrived } from './log.js';

export function askRating(record) {
  const clientId = state.socket.clientId;
  const note = h('p', { class: 'vl-error', role: 'alert' });
  const stars = [1, 2, 3, 4, 5].map((n) => tx(h('button', {
    type: 'button', class: 'vl-star', onclick: () => rate(n),
  }, '★'), 'talk.rate.star', { n }, 'aria-label'));
  const group = tx(h('div', { class: 'vl-stars', role: 'group' }, stars), 'talk.rate.label', null, 'aria-label');
  systemLine(h('li', { class: 'vl-system vl-rating' }, tx(h('p'), 'talk.rate.prompt'), group, note));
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
