// The tenant's tabs above the conversation: a link tab opens its page, a
// content tab shows its rich text, any other tab lists its quick questions.
// A question answers with its prepared content (read with sendknowledge) or
// opens its link.
import { ok } from '../shared/api.js';
import { h, safeUrl } from '../shared/dom.js';
import { ui, businessId, scrollDown } from './state.js';

export function buildTabs() {
  ui.tabs = h('div', { class: 'vl-tabs', hidden: true });
  return ui.tabs;
}

export async function loadTabs() {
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
