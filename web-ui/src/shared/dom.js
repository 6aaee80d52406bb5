// A small element builder for the pages written without a framework.
// Children that are strings become text nodes: nothing is ever parsed as HTML.
export function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith('on')) el.addEventListener(k.slice(2), v);
    else if (k === 'class') el.className = v;
    else if (k === 'text') el.textContent = v;
    else el.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children.flat()) {
    if (c === null || c === undefined || c === false) continue;
    el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return el;
}

// A picture or link address from a message or a profile is used only when it
// is a path of this server or an http(s) address.
export function safeUrl(u) {
  const s = String(u ?? '').trim();
  return /^(?:https?:\/\/|\/(?!\/))[^\s"'<>]*$/i.test(s) ? s : '';
}

// The body of a picture or file message is a JSON object with url (and name).
export function attachment(message) {
  try {
    const v = JSON.parse(message);
    if (v && typeof v === 'object') return { url: safeUrl(v.url), name: String(v.name ?? '') };
  } catch (e) {
    /* not an attachment */
  }
  return { url: '', name: '' };
}
