// Robot answers carry exactly two pieces of markup: the link to a person and
// the link around a URL result. Those two become real controls; everything
// else, including anything that merely looks like them, stays plain text.

const PERSON = " <a href='#' onclick='nativeRobotToCustomer()'>人工客服</a>";
const URL_HEAD = " <a style='float:right;align:right' target='_blank' href='";
const URL_TAIL = "'>点击链接查看</a>";
const SAFE_URL = /^https?:\/\/[^\s'"<>]+$/i;

// A fallback answer reaches the window with the person link appended but is
// stored without it: the stored body, to know the pushed line by when the
// history brings it back.
export function storedBody(message) {
  const s = String(message ?? '');
  return s.endsWith(PERSON) ? s.slice(0, -PERSON.length) : s;
}

// Splits a robot answer into parts: {text}, {person: true} or {url}.
export function robotParts(message) {
  const s = String(message ?? '');
  const parts = [];
  let text = '';
  let i = 0;
  const flush = () => {
    if (text) parts.push({ text });
    text = '';
  };
  while (i < s.length) {
    if (s.startsWith(PERSON, i)) {
      flush();
      parts.push({ person: true });
      i += PERSON.length;
      continue;
    }
    if (s.startsWith(URL_HEAD, i)) {
      const start = i + URL_HEAD.length;
      const end = s.indexOf(URL_TAIL, start);
      const url = end < 0 ? '' : s.slice(start, end);
      if (end >= 0 && SAFE_URL.test(url)) {
        flush();
        parts.push({ url });
        i = end + URL_TAIL.length;
        continue;
      }
    }
    text += s[i];
    i += 1;
  }
  flush();
  return parts;
}

// Builds DOM nodes for a robot answer; `labels` gives the visible texts and
// `onPerson` what the person link does.
export function robotNodes(message, { onPerson, personLabel, linkLabel }) {
  const frag = document.createDocumentFragment();
  for (const p of robotParts(message)) {
    if (p.text) {
      frag.append(document.createTextNode(p.text));
    } else if (p.person) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'vl-linkbtn';
      b.textContent = personLabel;
      b.addEventListener('click', () => onPerson && onPerson());
      frag.append(' ', b);
    } else {
      const a = document.createElement('a');
      a.href = p.url;
      a.target = '_blank';
      a.rel = 'noopener noreferrer nofollow';
      a.textContent = linkLabel;
      frag.append(' ', a);
    }
  }
  return frag;
}
