// The tenant's leave-message form, offered when no agent is online: its first
// active template with the template's active fields. Titles and choices are
// the tenant's plain text.
import { call, ok } from '../shared/api.js';
import { t } from '../shared/i18n.js';
import { h } from '../shared/dom.js';
import { state, ui, businessId, configId, tx } from './state.js';

let template = null;
let carried = ''; // a message the visitor could not send, for the form's message box

export function buildLeaveForm() {
  ui.leaveNote = tx(h('p', { class: 'vl-notice', role: 'note' }), 'talk.leave.unavailable');
  ui.leaveFields = h('div', { class: 'vl-leave-fields' });
  ui.leaveError = h('p', { class: 'vl-error', role: 'alert' });
  ui.leaveSubmit = tx(h('button', { type: 'submit', class: 'vl-send', disabled: true }), 'talk.leave.submit');
  ui.leave = h('form', { class: 'vl-leave', hidden: true, onsubmit: submit },
    tx(h('h2'), 'talk.leave.title'), ui.leaveNote, ui.leaveFields, ui.leaveError, ui.leaveSubmit);
  return ui.leave;
}

export async function loadLeaveForm() {
  if (template) return;
  const found = await ok('/business/msgtpl/lists', { business_id: businessId, status: 1, page: 1, limit: 1 });
  const first = found && found.list && found.list[0];
  if (!first) return;
  const tpl = await ok('/business/msgtpl/detail', { business_id: businessId, id: first.id });
  if (!tpl || !tpl.fields_ids_list || !tpl.fields_ids_list.length) return;
  template = tpl;
  ui.leaveNote.hidden = true;
  ui.leaveFields.replaceChildren(...tpl.fields_ids_list.map((f) => field(tpl.id + '_' + f.id, f)));
  ui.leaveSubmit.disabled = false;
  fill();
}

// What the visitor wrote when the agents had left: carried into the form's
// first multi-line box (or its last text field), never lost.
export function carry(text) {
  carried = text;
  fill();
}

function fill() {
  if (!carried || !template) return;
  const box = ui.leaveFields.querySelector('textarea')
    || [...ui.leaveFields.querySelectorAll('input:not([type=radio]):not([type=checkbox])')].pop();
  if (!box) return;
  if (!box.value.trim()) box.value = carried;
  else if (!box.value.includes(carried)) box.value += '\n' + carried;
  carried = '';
}

function field(key, f) {
  const need = f.isneed === '1';
  const title = [String(f.title ?? ''), need ? ' *' : ''];
  const choices = String(f.extra ?? '').split('|');
  if (f.types === 'radio' || f.types === 'checkbox') {
    const box = (choice, k) => h('label', { class: 'vl-choice' }, h('input', {
      type: f.types, name: f.types === 'radio' ? key : key + '_' + k, value: choice, 'data-key': key,
    }), choice);
    return h('fieldset', { class: 'vl-field', 'aria-required': need ? 'true' : null }, h('legend', {}, title),
      choices.map(box));
  }
  const input = f.types === 'select'
    ? h('select', { name: key, required: need }, h('option', { value: '' }, '—'), choices.map((c) => h('option', { value: c }, c)))
    : h(f.types === 'textarea' ? 'textarea' : 'input', { name: key, required: need, maxlength: 2000 });
  return h('label', { class: 'vl-field' }, h('span', {}, title), input);
}

// Every field is sent, answered or not, as the server reads the form:
// key template_field, a checkbox's choices as template_field_index.
function answers(form) {
  const all = [];
  for (const el of form.querySelectorAll('input, select, textarea')) {
    if ((el.type === 'radio' || el.type === 'checkbox') && !el.checked) continue;
    all.push({ key: el.name, val: el.value.trim() });
  }
  return all;
}

async function submit(e) {
  e.preventDefault();
  if (!template) return;
  ui.leaveError.textContent = '';
  ui.leaveSubmit.disabled = true;
  const env = await call('/chat/leavemsg/add', {
    business_id: businessId, visiter_id: state.visitor.id, visiter_token: state.visitor.token,
    business_chat_id: configId, msgtpl_id: template.id, content: JSON.stringify(answers(e.target)),
  }).catch(() => ({ msg: t('err.network') }));
  if (env.code === 200) {
    ui.leaveFields.replaceChildren(tx(h('p', { class: 'vl-rated', role: 'status' }), 'talk.leave.done'));
    ui.leaveSubmit.hidden = true;
    return;
  }
  ui.leaveError.textContent = env.msg;
  ui.leaveSubmit.disabled = false;
}
