// Rich text that tenants write (welcome texts, knowledge entries) is shown as
// HTML, but only what this allow-list names survives: no scripts, no event
// handlers, no styles, and links only to http(s), mail and relative places.
import DOMPurify from 'dompurify';

const ALLOWED_TAGS = ['a', 'b', 'strong', 'i', 'em', 'u', 's', 'br', 'p', 'div', 'span', 'ul', 'ol', 'li',
  'blockquote', 'h3', 'h4', 'img', 'code', 'pre'];
const ALLOWED_ATTR = ['href', 'src', 'alt', 'title', 'target'];
const SAFE_URL = /^(?:https?:|mailto:|\/(?!\/)|#)/i;

DOMPurify.addHook('afterSanitizeAttributes', (node) => {
  for (const name of ['href', 'src']) {
    const v = node.getAttribute && node.getAttribute(name);
    if (v !== null && v !== undefined && !SAFE_URL.test(v.trim())) node.removeAttribute(name);
  }
  if (node.tagName === 'A') {
    node.setAttribute('target', '_blank');
    node.setAttribute('rel', 'noopener noreferrer nofollow');
  }
});

export function sanitize(html) {
  return DOMPurify.sanitize(String(html ?? ''), {
    ALLOWED_TAGS,
    ALLOWED_ATTR,
    ALLOW_DATA_ATTR: false,
    RETURN_DOM_FRAGMENT: true,
  });
}

// Replaces the element's content by the sanitized rich text.
export function renderRich(el, html) {
  el.replaceChildren(sanitize(html));
}
