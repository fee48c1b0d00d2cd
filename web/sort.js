// Sorting the table by a column: what each column sorts by, the order of a list, the
// header buttons and the setting the back end keeps (get_table_sort, set_table_sort).
//
// A list is sorted once when it arrives, never per frame: the order of the last list
// is kept until the list or the sort changes. The sort is stable, so boards that
// sort alike keep the order the registry sent them in, which is also the order
// without a sort. Boards without a value for the column come last either way.

import { invoke } from './shell.js';
import { entryFor } from './inventory.js';

export const SORT_COLUMNS = ['name', 'label', 'type', 'firmware', 'ip', 'data', 'uptime'];

// Texts compare as the user's language orders them, with runs of digits taken as
// numbers: "board-9" before "board-10", firmware 1.9 before 1.10.
const collator = new Intl.Collator(undefined, { numeric: true });

function text(value) {
  return typeof value === 'string' && value !== '' ? value : null;
}

// A dotted-quad address as one number; null for anything else.
function ipv4Number(ip) {
  const parts = ip.split('.');
  if (parts.length !== 4) return null;
  let n = 0;
  for (const part of parts) {
    if (!/^\d{1,3}$/.test(part) || Number(part) > 255) return null;
    n = n * 256 + Number(part);
  }
  return n;
}

// IPv4 addresses in numeric order, then any other address as text.
function ipKey(board) {
  const ip = text(board.ip);
  if (ip === null) return null;
  const n = ipv4Number(ip);
  return n === null ? [1, ip] : [0, n];
}

// Idle, then receiving boards by frame rate (those without one first). Unknown, or
// not asked yet, counts as missing, as its cell shows a dash.
function dataKey(board) {
  if (board.enrichment_status === 'pending') return null;
  if (board.receiving_data === false) return [0, 0];
  if (board.receiving_data !== true) return null;
  const rate = board.frame_rate;
  return [1, typeof rate === 'number' && Number.isFinite(rate) ? rate : -1];
}

const UNIT_SECONDS = [
  [/^(s|secs?|seconds?)$/, 1],
  [/^(m|mins?|minutes?)$/, 60],
  [/^(h|hrs?|hours?)$/, 3600],
  [/^(d|days?)$/, 86400],
];

// The up time's text in seconds: "Less than a minute", "1 minute", "5 hours",
// "12 days" as the back end writes them, and "2h 14m" or "1 day 3 hours" too; null
// for a text that is none of these.
export function uptimeSeconds(value) {
  const uptime = text(value);
  if (uptime === null || uptime.length > 64) return null;
  const words = uptime.trim().toLowerCase();
  if (words === 'less than a minute') return 0;
  if (!/^(\s*\d+(\.\d+)?\s*[a-z]+)+$/.test(words)) return null;
  const parts = words.matchAll(/(\d+(?:\.\d+)?)\s*([a-z]+)/g);
  let seconds = 0;
  for (const [, count, unit] of parts) {
    const known = UNIT_SECONDS.find(([pattern]) => pattern.test(unit));
    if (!known) return null;
    seconds += Number(count) * known[1];
  }
  return seconds;
}

function uptimeKey(board) {
  return uptimeSeconds(board.uptime);
}

// Boards without a label come last, as the greyed host names their cells show are
// no labels.
function labelKey(board) {
  const entry = entryFor(board.id);
  return entry ? text(entry.label) : null;
}

const KEYS = {
  name: (b) => text(b.hostname),
  label: labelKey,
  type: (b) => text(b.board_type),
  firmware: (b) => text(b.firmware_version),
  ip: ipKey,
  data: dataKey,
  uptime: uptimeKey,
};

function compareKeys(a, b) {
  if (Array.isArray(a)) {
    for (let i = 0; i < a.length; i += 1) {
      const c = compareKeys(a[i], b[i]);
      if (c !== 0) return c;
    }
    return 0;
  }
  if (typeof a === 'number') return a < b ? -1 : a > b ? 1 : 0;
  return collator.compare(a, b);
}

// `boards` in the order of `sort` ({column, descending}); the list itself when it
// names no column.
export function sortBoards(boards, sort) {
  const keyOf = sort && KEYS[sort.column];
  if (!keyOf) return boards;
  const direction = sort.descending ? -1 : 1;
  const entries = boards.map((board, place) => ({ board, place, key: keyOf(board) }));
  entries.sort((a, b) => {
    if (a.key === null || b.key === null) {
      if (a.key !== b.key) return a.key === null ? 1 : -1;
    } else {
      const c = compareKeys(a.key, b.key);
      if (c !== 0) return direction * c;
    }
    return a.place - b.place;
  });
  return entries.map((e) => e.board);
}

// ---------------------------------------------------------------------------
// The sort in use, its header buttons and the setting

let current = { column: null, descending: false };
// The last list sorted and its order.
let sortedFrom = null;
let sortedList = [];
let changedByUser = false;
let onChange = () => {};

// `boards` in the order of the sort in use; the same list again costs nothing.
export function sortedBoards(boards) {
  if (current.column === null) return boards;
  if (sortedFrom !== boards) {
    sortedList = sortBoards(boards, current);
    sortedFrom = boards;
  }
  return sortedList;
}

export function tableSort() {
  return { ...current };
}

// The keys of the list shown changed (labels): the next list is sorted again.
export function resort() {
  sortedFrom = null;
}

// A sort as the back end's setting holds it, or null when it is not one.
function readSort(value) {
  if (!value || typeof value !== 'object' || typeof value.descending !== 'boolean') return null;
  if (value.column !== null && !SORT_COLUMNS.includes(value.column)) return null;
  return { column: value.column, descending: value.column === null ? false : value.descending };
}

function showSort() {
  for (const th of document.querySelectorAll('.board-table thead th')) {
    const button = th.querySelector('.sort-btn');
    if (!button) continue;
    if (button.dataset.sort === current.column) {
      th.setAttribute('aria-sort', current.descending ? 'descending' : 'ascending');
    } else {
      th.removeAttribute('aria-sort');
    }
  }
}

function applySort(sort) {
  current = sort;
  sortedFrom = null;
  showSort();
  onChange();
}

// A header click: a new column sorts up, the sorted one turns down, and once more
// goes back to the registry's order.
function sortBy(column) {
  let next;
  if (current.column !== column) next = { column, descending: false };
  else if (!current.descending) next = { column, descending: true };
  else next = { column: null, descending: false };
  changedByUser = true;
  applySort(next);
  // A shell without the setting still sorts, for this session.
  invoke('set_table_sort', next).catch(() => {});
}

// Wires the header buttons and reads the setting. `changed()` renders the table again.
export function setupSort({ changed }) {
  onChange = changed;
  for (const button of document.querySelectorAll('.board-table thead .sort-btn')) {
    button.addEventListener('click', () => sortBy(button.dataset.sort));
  }
  showSort();
  invoke('get_table_sort', {}).then((value) => {
    const sort = readSort(value);
    // A click before the answer came wins over it.
    if (sort && !changedByUser) applySort(sort);
  }).catch(() => {});
}
