// What every part of the chat window shares: the address's parameters, the
// window's state, its elements and the texts they show in the chosen language.
import { t, onLang } from '../shared/i18n.js';

export const params = new URLSearchParams(location.search);
export const businessId = params.get('business_id') || '';
export const configId = params.get('config_id') || '';
export const embedded = window.parent !== window;
export const refer = params.get('refer') || hostOf(params.get('origin')) || hostOf(document.referrer) || '';
export const sourceId = /Mobi|Android|iPhone/i.test(navigator.userAgent) ? 2 : 1;

export const state = {
  visitor: null,
  agent: null,
  mode: 'assigning', // assigning | robot | chat | mail | offline | ended
  endedBy: '', // who ended the conversation: 'visitor' or 'agent'
  left: false, // the agent went away while the visitor was writing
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
  socket: null,
};

export const ui = {};

function hostOf(u) {
  try {
    return new URL(u).hostname;
  } catch (e) {
    return '';
  }
}

// The embedding page's origin, as the embed script names it: the window's
// news (unread count, close) goes to that origin only, and only that page
// may open or close it.
function originOf(u) {
  try {
    const { origin } = new URL(u);
    return origin === u ? origin : '';
  } catch (e) {
    return '';
  }
}
const parentOrigin = embedded ? originOf(params.get('origin')) : '';

export function tellParent(msg) {
  if (parentOrigin) window.parent.postMessage({ velinor: 1, ...msg }, parentOrigin);
}

export function fromParent(e) {
  return !!parentOrigin && e.source === window.parent && e.origin === parentOrigin && !!e.data && e.data.velinor === 1;
}

const texts = []; // [element, key, params, attribute?] re-rendered on a language switch

// Shows the catalogue's text `key` in el (or its attribute), again after each switch.
export function tx(el, key, p, attr) {
  texts.push([el, key, p, attr]);
  paint([el, key, p, attr]);
  return el;
}

function paint([el, key, p, attr]) {
  if (attr) el.setAttribute(attr, t(key, p));
  else el.textContent = t(key, p);
}

onLang(() => texts.forEach(paint));

// The tenant's own words replace the catalogue's: the language switch leaves
// them alone.
export function keepTenantText(el, text) {
  const i = texts.findIndex(([e]) => e === el);
  if (i >= 0) texts.splice(i, 1);
  if (text !== undefined) el.textContent = text;
}

export function scrollDown() {
  ui.scroller.scrollTop = ui.scroller.scrollHeight;
}

export function nearBottom() {
  return ui.scroller.scrollHeight - ui.scroller.scrollTop - ui.scroller.clientHeight < 80;
}
