// The statistics page's exports: CSV made in the page and handed to the
// browser as a download, nothing asked of the server again.

// A spreadsheet runs a cell that begins with one of these as a formula; place
// names and agents' nicknames are other people's words, so such a cell is
// written as text (a leading apostrophe) and never runs.
const FORMULA = /^[=+\-@\t\r]/;

export function csvCell(value) {
  let text = value === null || value === undefined ? '' : String(value);
  if (FORMULA.test(text)) text = `'${text}`;
  if (/[",\r\n]/.test(text)) text = `"${text.replace(/"/g, '""')}"`;
  return text;
}

// Rows of cells as one CSV text: CRLF line ends, and a byte-order mark so
// that spreadsheets read the Chinese names as UTF-8.
export function toCsv(rows) {
  return '\uFEFF' + rows.map((row) => row.map(csvCell).join(',')).join('\r\n') + '\r\n';
}

export function download(name, text) {
  const url = URL.createObjectURL(new Blob([text], { type: 'text/csv;charset=utf-8' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  // The browser has taken the file once the click has run its course.
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

// The days from start to end ("YYYY-MM-DD", both included), for the daily
// lines to show a day without traffic as 0 rather than skip it. Nothing for a
// range that is backwards, unreadable or longer than `max` days.
export function daysBetween(start, end, max = 3660) {
  const day = /^\d{4}-\d{2}-\d{2}$/;
  if (!day.test(start) || !day.test(end)) return [];
  const from = Date.parse(start + 'T00:00:00Z');
  const to = Date.parse(end + 'T00:00:00Z');
  if (Number.isNaN(from) || Number.isNaN(to) || from > to) return [];
  const out = [];
  for (let at = from; at <= to; at += 86400000) {
    if (out.length >= max) return [];
    out.push(new Date(at).toISOString().slice(0, 10));
  }
  return out;
}
