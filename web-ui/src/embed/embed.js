// The embed script: <script src=".../static/app/embed.js" data-business-id="…"
// data-config-id="…" async></script> puts a chat button on any page. The chat
// window itself is loaded in an iframe only when the visitor opens it. All of
// this lives in a shadow root with its own styles, and the only global it
// leaves is `Velinor` (open, close, toggle).
import messages from '../shared/messages/embed.js';

(function () {
  if (window.Velinor) return;
  const script = document.currentScript || document.querySelector('script[data-business-id][src*="embed"]');
  if (!script) return;
  const origin = new URL(script.src, location.href).origin;
  const businessId = script.getAttribute('data-business-id') || '';
  const configId = script.getAttribute('data-config-id') || '';
  // The visitor's own choice of language (made in the window, which tells
  // this page) wins over the browser's, on this site's next visit too.
  const LANG_KEY = 'velinor.lang';
  const chosen = () => {
    try {
      const l = localStorage.getItem(LANG_KEY);
      return messages[l] ? l : '';
    } catch (e) {
      return '';
    }
  };
  const langs = navigator.languages || [navigator.language || 'zh'];
  let lang = chosen() || (String(langs[0] || 'zh').toLowerCase().startsWith('zh') ? 'zh' : 'en');
  const t = (key, n) => (messages[lang][key] || messages.zh[key]).replace('{n}', n);

  const host = document.createElement('div');
  host.setAttribute('data-velinor', '');
  // Page styles may not reach in, even with !important on a bare `div` rule.
  const hostStyle = 'all:initial;position:fixed;right:20px;bottom:20px;z-index:2147483000;display:block';
  hostStyle.split(';').forEach((d) => {
    const [k, v] = d.split(':');
    host.style.setProperty(k, v, 'important');
  });
  const root = host.attachShadow({ mode: 'open' });
  root.innerHTML =
    '<style>' +
    ':host{all:initial}' +
    '*{box-sizing:border-box;font:14px/1.4 system-ui,-apple-system,"PingFang SC","Microsoft YaHei",sans-serif}' +
    '.b{position:relative;display:flex;align-items:center;gap:6px;border:0;border-radius:24px;padding:12px 18px;' +
    'background:#1f6feb;color:#fff;cursor:pointer;box-shadow:0 4px 14px rgba(0,0,0,.25)}' +
    '.b:focus-visible{outline:3px solid #f0b400;outline-offset:2px}' +
    '.n{position:absolute;top:-6px;right:-6px;min-width:20px;height:20px;border-radius:10px;background:#d1242f;' +
    'color:#fff;font-size:12px;line-height:20px;text-align:center;padding:0 5px}' +
    '.p{position:absolute;right:0;bottom:60px;width:370px;height:580px;max-height:calc(100vh - 100px);' +
    'border:0;border-radius:12px;background:#fff;box-shadow:0 8px 30px rgba(0,0,0,.3)}' +
    '[hidden]{display:none!important}' +
    // On a phone the open window fills the screen: the button would cover
    // its composer, so it steps aside (the window's own minimise button and
    // Escape close it).
    '@media (max-width:480px){.p{position:fixed;inset:0;width:100vw;height:100vh;max-height:none;border-radius:0}' +
    '.b[aria-expanded="true"]{display:none}}' +
    '</style>' +
    '<button class="b" type="button" aria-expanded="false"><span aria-hidden="true">💬</span><span class="l"></span>' +
    '<span class="n" hidden aria-live="polite"></span></button>';
  const button = root.querySelector('.b');
  const badge = root.querySelector('.n');
  let frame = null;
  let open = false;
  let unread = 0;

  function label() {
    root.querySelector('.l').textContent = t('embed.open');
    button.setAttribute('aria-label', t(open ? 'embed.close.label' : 'embed.open.label'));
    badge.setAttribute('aria-label', t('embed.unread', unread));
    if (frame) frame.title = t('embed.open');
  }
  label();

  function tell(msg) {
    if (frame && frame.contentWindow) frame.contentWindow.postMessage(Object.assign({ velinor: 1 }, msg), origin);
  }

  function show(next) {
    open = next;
    if (open && !frame) {
      frame = document.createElement('iframe');
      frame.className = 'p';
      frame.title = t('embed.open');
      frame.allow = 'clipboard-write';
      // The window talks to this page's origin only (its unread count, its
      // close, its language), and takes its host for where the visitor came
      // from; the page's address and title tell the agents where the visitor
      // is (the window's own address would only name the window).
      const q = new URLSearchParams({
        business_id: businessId, config_id: configId, origin: location.origin,
        from_url: location.href.slice(0, 2048), from_title: document.title.slice(0, 200),
      });
      if (chosen()) q.set('lang', lang);
      frame.src = origin + '/talk?' + q.toString();
      frame.addEventListener('load', () => tell({ type: 'visible', open }));
      root.insertBefore(frame, button);
    }
    if (frame) frame.hidden = !open;
    button.setAttribute('aria-expanded', String(open));
    label();
    if (open) setUnread(0);
    tell({ type: 'visible', open });
    if (!open) button.focus();
  }

  function setUnread(n) {
    unread = n;
    badge.hidden = !n;
    badge.textContent = n > 99 ? '99+' : String(n);
    badge.setAttribute('aria-label', t('embed.unread', n));
  }

  // The window's language; `keep` when the visitor chose it.
  function setLang(l, keep) {
    if (!messages[l]) return;
    if (keep) {
      try {
        localStorage.setItem(LANG_KEY, l);
      } catch (e) {
        /* storage refused: the choice lasts for this page */
      }
    }
    if (l === lang) return;
    lang = l;
    label();
  }

  button.addEventListener('click', () => show(!open));
  root.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && open) show(false);
  });
  window.addEventListener('message', (e) => {
    if (!frame || e.origin !== origin || e.source !== frame.contentWindow) return;
    const d = e.data;
    if (!d || d.velinor !== 1) return;
    if (d.type === 'unread' && !open) setUnread(Number(d.count) || 0);
    if (d.type === 'close') show(false);
    if (d.type === 'lang') setLang(String(d.lang), d.chosen === true);
  });

  // The button joins the page once the page has loaded and the browser is
  // idle, so it never competes with the host's own first paint.
  const mount = () => document.body.appendChild(host);
  const idle = () => (window.requestIdleCallback ? requestIdleCallback(mount, { timeout: 2000 }) : setTimeout(mount, 1));
  if (document.readyState === 'complete') idle();
  else window.addEventListener('load', idle);

  Object.defineProperty(window, 'Velinor', {
    value: Object.freeze({ open: () => show(true), close: () => show(false), toggle: () => show(!open) }),
  });
})();
