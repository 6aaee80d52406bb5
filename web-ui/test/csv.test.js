// The statistics page's CSV and day ranges (node --test, from scripts/test).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { csvCell, toCsv, daysBetween } from '../src/workbench/office/csv.js';

test('cells a spreadsheet would run are written as text', () => {
  const cases = [
    ['=HYPERLINK("http://x","y")', `"'=HYPERLINK(""http://x"",""y"")"`],
    ['+1+2', "'+1+2"],
    ['-2+3', "'-2+3"],
    ['@SUM(A1)', "'@SUM(A1)"],
    ['\t=1', "'\t=1"],
    ['\r=1', `"'\r=1"`],
    ['a=1', 'a=1'],
    ['广东', '广东'],
    ['a,b', '"a,b"'],
    ['say "hi"', '"say ""hi"""'],
    ['two\nlines', '"two\nlines"'],
    [12, '12'],
    [0, '0'],
    ['', ''],
    [null, ''],
    [undefined, ''],
  ];
  for (const [value, want] of cases) assert.equal(csvCell(value), want, JSON.stringify(value));
});

test('a CSV has a byte-order mark and CRLF line ends', () => {
  assert.equal(toCsv([['省份', '访客数'], ['=1', 3]]), '\uFEFF省份,访客数\r\n\'=1,3\r\n');
});

test('the days of a range, both ends included', () => {
  assert.deepEqual(daysBetween('2024-02-27', '2024-03-01'), ['2024-02-27', '2024-02-28', '2024-02-29', '2024-03-01']);
  assert.deepEqual(daysBetween('2024-03-01', '2024-03-01'), ['2024-03-01']);
  assert.deepEqual(daysBetween('2024-03-02', '2024-03-01'), []);
  assert.deepEqual(daysBetween('', '2024-03-01'), []);
  assert.deepEqual(daysBetween('2024-13-45', '2024-03-01'), []);
  assert.deepEqual(daysBetween('2020-01-01', '2024-01-01', 30), []);
});
