// The board table and the status line above it: one row per board, rendered from
// the lists the back end sends, in the order of the sort in use (sort.js), the row
// links, check boxes and copy buttons, and Rescan. Each row joins the board's
// inventory entry by its id for the label column (label_cell.js).
//
// Every row has the same height and the columns have fixed widths, so the table
// renders only the rows in view (and a few either side): the body is as tall as all
// rows together, and each rendered row is placed at its own offset in it. What a list
// costs grows with the number of boards only by a few members read from each record.

import { invoke, listBoards } from './shell.js';
import { filterBoards, formatFilteredCount } from './filter.js';
import { showExportable } from './export.js';
import { isUpdating, offerUpdateAll, outcomeKey, renderUpdateParts } from './update.js';
import { resort, setupSort, sortedBoards, tableSort } from './sort.js';
import { entryFor, onInventoryChange } from './inventory.js';
import { labelEditKey, renderLabelCell, setupLabels } from './label_cell.js';
import { isMissingShown } from './missing.js';
import { choose, chooseBox, isChosen, noteBoards, setupSelect, showChooseAll } from './select.js';
import { historyButton, setupHistory } from './history.js';
import {
  SVG_NS, announce, boardIdentity, boardName, el, lineIcon, setHidden, setText, showToast, textOr,
} from './ui.js';

const DEFAULT_SCAN_TEXT = 'Scanning for boards…';
const EMPTY_CELL = '—';

// The height of every row and of the header row, in CSS pixels (styles.css reads them
// as --row-height and --header-height); rows rendered beyond each edge of the view.
export const ROW_HEIGHT = 48;
const HEADER_HEIGHT = 34;
const OVERSCAN = 4;
// How long the filter box must rest before the count it leaves is announced.
const FILTER_ANNOUNCE_MS = 600;

const boardCountEl = document.getElementById('board-count');
const rescanBtn = document.getElementById('rescan-btn');
const emptyStateEl = document.getElementById('empty-state');
const tableWrapEl = document.getElementById('table-wrap');
const tableEl = tableWrapEl.querySelector('.board-table');
const tableBodyEl = document.getElementById('board-table-body');

let isScanning = true;
let scanMessage = DEFAULT_SCAN_TEXT;
let lastBoardCount = 0;
// The last list rendered.
let lastBoards = [];
// The latest list not shown yet: lists are shown at most once per frame, the latest
// of them only.
let waitingBoards = null;
let frameRequested = false;
// The boards the table lists (through the filter), in order, each with its row key;
// key -> place in that list.
let listed = [];
let listedKeys = [];
let placeOfKey = new Map();
// Row key -> { tr, key, board, entry, outcome, index }: the rows rendered, those in
// view and the one holding the keyboard focus. A row stays while its board is in
// view, so a board whose record and entry did not change costs nothing.
const shownRows = new Map();
const rowOfElement = new WeakMap();
// The scroll offset and height of the scrolling table (0 until first measured).
let scrollTop = 0;
let viewHeight = 0;
// The filter box's text, and how many boards the table shows through it.
let filterText = '';
let shownCount = 0;
// Whether any board was ever listed: the empty-table hint is for a table that never filled.
let everListed = false;
let filterAnnounceTimer = null;

// ---------------------------------------------------------------------------
// Status line and scan state

export function formatCount(n) {
  if (n === 0) return 'No boards found';
  if (n === 1) return '1 Board found!';
  return `${n} Boards found!`;
}

function isFiltering() {
  return filterText.trim() !== '';
}

function updateBoardCountLabel() {
  if (lastBoardCount > 0) {
    const countText = isFiltering() ? formatFilteredCount(shownCount, lastBoardCount)
      : formatCount(lastBoardCount);
    if (isScanning && scanMessage) {
      setText(boardCountEl, `${countText} · ${scanMessage}`);
      boardCountEl.classList.toggle('scanning', true);
    } else {
      setText(boardCountEl, countText);
      boardCountEl.classList.toggle('scanning', false);
    }
  } else if (isScanning) {
    setText(boardCountEl, scanMessage || DEFAULT_SCAN_TEXT);
    boardCountEl.classList.toggle('scanning', true);
  } else {
    setText(boardCountEl, 'No boards found');
    boardCountEl.classList.toggle('scanning', false);
  }
}

// Screen readers hear the status line when the scan changes and when the filter
// box rests, never for a list: boards come and go by the hundred while a scan runs.
function announceStatus() {
  announce(boardCountEl.textContent);
}

function setScanning(scanning, message) {
  showWaitingBoards();
  isScanning = scanning;
  if (typeof message === 'string' && message.trim() !== '') {
    scanMessage = message.trim();
  } else if (scanning && !scanMessage) {
    scanMessage = DEFAULT_SCAN_TEXT;
  } else if (!scanning) {
    scanMessage = '';
  }
  updateBoardCountLabel();
  if (scanning && lastBoardCount === 0) {
    emptyStateEl.hidden = true;
    if (listed.length === 0) tableWrapEl.hidden = true;
  }
}

// A scan-state event: {scanning, message}. When a scan ends the list is read again,
// and the count it ends with is announced.
export function scanStateChanged(payload) {
  const state = payload && typeof payload === 'object' ? payload : {};
  const scanning = state.scanning === true;
  setScanning(scanning, state.message);
  if (scanning) {
    announceStatus();
    return;
  }
  refreshBoards().catch(() => {}).finally(() => {
    showWaitingBoards();
    announceStatus();
  });
}

// ---------------------------------------------------------------------------
// Cells

function boardLink(ip, text) {
  const link = el('a', 'board-link', text);
  link.href = '#';
  link.dataset.openIp = ip;
  return link;
}

// A cell; its role is explicit because the rows are laid out as grids, not as a table.
function cell(className, text) {
  const td = el('td', className, text);
  td.setAttribute('role', 'cell');
  return td;
}

// The row's check box (ticked by renderView for a chosen board) and the name.
function renderNameCell(board) {
  const td = cell('name-cell');
  td.appendChild(chooseBox(board));
  td.appendChild(boardLink(textOr(board.ip, ''), boardName(board)));
  return td;
}

function renderFirmwareCell(board, current) {
  const td = cell('firmware-cell');
  if (board.firmware_version === 'factory') {
    td.appendChild(el('span', 'badge-awaiting', 'Awaiting setup'));
    return td;
  }
  // The version with the button for its update history beside it, in one grid cell.
  const head = el('div', 'firmware-head');
  head.appendChild(el('div', 'firmware-version', textOr(board.firmware_version, EMPTY_CELL)));
  const history = historyButton(board);
  if (history) head.appendChild(history);
  td.appendChild(head);
  td.append(...renderUpdateParts(board, current));
  return td;
}

function copyIcon() {
  const svg = lineIcon('copy-icon');
  // Back square first; the front one is filled with the row colour so it
  // covers the corner of the back one.
  const squares = [
    { x: '1.7', y: '1.7', cls: 'copy-icon-back' },
    { x: '5.3', y: '5.3', cls: 'copy-icon-front' },
  ];
  for (const s of squares) {
    const rect = document.createElementNS(SVG_NS, 'rect');
    rect.setAttribute('class', s.cls);
    rect.setAttribute('x', s.x);
    rect.setAttribute('y', s.y);
    rect.setAttribute('width', '9');
    rect.setAttribute('height', '9');
    rect.setAttribute('rx', '2');
    svg.appendChild(rect);
  }
  return svg;
}

function renderIpCell(board) {
  const ip = textOr(board.ip, '');
  const td = cell('address-cell');
  const wrap = el('div', 'ip-cell');
  wrap.appendChild(boardLink(ip, ip || EMPTY_CELL));
  const copy = el('button', 'btn-copy');
  copy.type = 'button';
  copy.title = 'Copy IP';
  copy.setAttribute('aria-label', 'Copy IP');
  copy.dataset.copyIp = ip;
  copy.appendChild(copyIcon());
  wrap.appendChild(copy);
  td.appendChild(wrap);
  return td;
}

function statusDot(kind, label) {
  const dot = el('span', `status-dot ${kind}`);
  dot.setAttribute('role', 'img');
  dot.setAttribute('aria-label', label);
  return dot;
}

function renderDataCell(board) {
  const td = cell('data-cell');
  if (board.enrichment_status === 'pending') {
    td.classList.add('uptime-muted');
    td.textContent = EMPTY_CELL;
  } else if (board.receiving_data === true) {
    const rate = board.frame_rate;
    const text = typeof rate === 'number' && Number.isFinite(rate)
      ? `${Math.round(rate)} fps`
      : 'Active';
    td.appendChild(statusDot('receiving', 'Receiving data'));
    td.appendChild(el('span', 'data-text', text));
  } else if (board.receiving_data === false) {
    td.appendChild(statusDot('idle', 'Idle'));
    td.appendChild(el('span', 'data-text', 'Idle'));
  } else {
    td.classList.add('uptime-muted');
    td.textContent = EMPTY_CELL;
  }
  return td;
}

function renderUptimeCell(board) {
  const td = cell('uptime-cell');
  if (typeof board.uptime === 'string' && board.uptime !== '') {
    td.textContent = board.uptime;
  } else if (board.enrichment_status === 'pending') {
    td.textContent = 'Scanning…';
    td.classList.add('scanning');
  } else if (board.enrichment_status === 'failed') {
    td.textContent = 'Unreachable';
    td.classList.add('uptime-muted');
  } else {
    td.textContent = EMPTY_CELL;
    td.classList.add('uptime-muted');
  }
  return td;
}

function renderCells(board, entry, current) {
  return [
    renderNameCell(board),
    renderLabelCell(board, entry),
    cell('type-cell', textOr(board.board_type, EMPTY_CELL)),
    renderFirmwareCell(board, current),
    renderIpCell(board),
    renderDataCell(board),
    renderUptimeCell(board),
  ];
}

// Whether two values read from the back end's JSON are equal, member by member.
// Only the boards of the rows rendered are compared.
function sameValue(a, b) {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const keys = Object.keys(a);
  return keys.length === Object.keys(b).length
    && keys.every((k) => Object.prototype.hasOwnProperty.call(b, k) && sameValue(a[k], b[k]));
}

// The control that had the focus in a cell that was replaced gets it back in the new
// cell (the same kind of link or button), or else the row's first control does.
function restoreFocus(tr, cellNow, className) {
  const controls = [...cellNow.querySelectorAll('a, button, input')];
  const target = controls.find((c) => c.getAttribute('class') === className) || tr.querySelector('a, button');
  if (target) target.focus({ preventScroll: true });
}

// Brings a row up to date in place: the row element stays, and only the cells that
// differ from what is shown are replaced.
function updateRow(shown, board, entry) {
  const { tr } = shown;
  tr.classList.toggle('row-updating', isUpdating(board));
  const cells = renderCells(board, entry, () => shown.board);
  const focused = document.activeElement;
  let refocus = null;
  cells.forEach((cellNow, i) => {
    const old = tr.children[i];
    if (!old) {
      tr.appendChild(cellNow);
    } else if (!old.isEqualNode(cellNow)) {
      if (focused && old.contains(focused)) refocus = [cellNow, focused.getAttribute('class')];
      old.replaceWith(cellNow);
    }
  });
  if (refocus) restoreFocus(tr, ...refocus);
}

// Rows are keyed by board id (the address for a record without one); a key that
// comes twice in one list gets a row for each.
function rowKey(board, taken) {
  const base = boardIdentity(board);
  let key = base;
  for (let n = 2; taken.has(key); n += 1) key = `${base}#${n}`;
  return key;
}

// The table lists `list` from now on. The keys stay when every place holds a board
// with the same id and address as before, as they do in most lists.
function setListed(list) {
  const sameBoards = list.length === listed.length
    && list.every((b, i) => b.id === listed[i].id && b.ip === listed[i].ip);
  listed = list;
  if (sameBoards) return;
  listedKeys = new Array(list.length);
  placeOfKey = new Map();
  list.forEach((board, i) => {
    const key = rowKey(board, placeOfKey);
    placeOfKey.set(key, i);
    listedKeys[i] = key;
  });
}

// The place in the list of the board whose row holds the keyboard focus, or -1.
function focusedPlace() {
  const focused = document.activeElement;
  if (!focused || focused === tableBodyEl || !tableBodyEl.contains(focused)) return -1;
  const shown = rowOfElement.get(focused.closest('#board-table-body > tr'));
  const place = shown ? placeOfKey.get(shown.key) : undefined;
  return place === undefined ? -1 : place;
}

// Puts `rows` in this order into the body from `next` on, moving the rows out of
// place rather than the one at `next`.
function placeRows(rows, next) {
  let cursor = next;
  for (const tr of rows) {
    if (tr === cursor) cursor = cursor.nextElementSibling;
    else tableBodyEl.insertBefore(tr, cursor);
  }
}

function setAttr(node, name, value) {
  if (node.getAttribute(name) !== value) node.setAttribute(name, value);
}

// Renders the rows of the listed boards that are in view, and the one holding the
// keyboard focus wherever it is; drops every other row. Rows whose board and outcome
// did not change are left alone.
function renderView() {
  const n = listed.length;
  setAttr(tableEl, 'aria-rowcount', String(n + 1));
  const height = `${n * ROW_HEIGHT}px`;
  if (tableBodyEl.style.height !== height) tableBodyEl.style.height = height;

  const view = viewHeight > 0 ? viewHeight : window.innerHeight;
  // A shorter list than before may not have moved the scroll offset back yet.
  const top = Math.min(scrollTop, Math.max(0, HEADER_HEIGHT + n * ROW_HEIGHT - view)) - HEADER_HEIGHT;
  const first = Math.max(0, Math.floor(top / ROW_HEIGHT) - OVERSCAN);
  const last = Math.min(n, Math.ceil((top + view) / ROW_HEIGHT) + OVERSCAN);
  const places = [];
  const focus = focusedPlace();
  if (focus >= 0 && focus < first) places.push(focus);
  for (let i = first; i < last; i += 1) places.push(i);
  if (focus >= last) places.push(focus);

  const wanted = places.map((i) => {
    const key = listedKeys[i];
    const board = listed[i];
    const entry = entryFor(board.id);
    const outcome = outcomeKey(board) + labelEditKey(board);
    let shown = shownRows.get(key);
    if (!shown) {
      const tr = document.createElement('tr');
      tr.setAttribute('role', 'row');
      shown = { tr, key, board, entry, outcome, index: -1 };
      shownRows.set(key, shown);
      rowOfElement.set(tr, shown);
      updateRow(shown, board, entry);
    } else if (outcome !== shown.outcome || entry !== shown.entry || !sameValue(shown.board, board)) {
      shown.board = board;
      shown.entry = entry;
      shown.outcome = outcome;
      updateRow(shown, board, entry);
    }
    // The latest record, for the row's Update button, even when nothing shown changed.
    shown.board = board;
    const box = shown.tr.querySelector('.row-select');
    const ticked = isChosen(board);
    if (box && box.checked !== ticked) box.checked = ticked;
    if (shown.index !== i) {
      shown.index = i;
      shown.tr.style.top = `${i * ROW_HEIGHT}px`;
      setAttr(shown.tr, 'aria-rowindex', String(i + 2));
    }
    return shown.tr;
  });

  const keep = new Set(places.map((i) => listedKeys[i]));
  for (const [key, shown] of shownRows) {
    if (!keep.has(key)) {
      shown.tr.remove();
      shownRows.delete(key);
    }
  }
  // The focused row is never moved: moving it would take the focus away.
  const anchor = focus >= 0 ? shownRows.get(listedKeys[focus]).tr : null;
  const at = anchor ? wanted.indexOf(anchor) : -1;
  if (at < 0) {
    placeRows(wanted, tableBodyEl.firstElementChild);
  } else {
    placeRows(wanted.slice(0, at), tableBodyEl.firstElementChild);
    placeRows(wanted.slice(at + 1), anchor.nextElementSibling);
  }
}

// Shows `boards`. Nothing here compares whole lists: what each list costs beyond a
// few members read per board is the rows in view, and of those only the rows whose
// board changed touch the document.
function renderBoards(boards) {
  const all = Array.isArray(boards) ? boards.filter((b) => b && typeof b === 'object') : [];
  if (all.length > 0) everListed = true;
  lastBoardCount = all.length;
  lastBoards = all;

  // Sorted once per list (sorting the same list again is free), then filtered.
  const sorted = sortedBoards(all);
  const list = isFiltering() ? filterBoards(sorted, filterText, (b) => entryFor(b.id)) : sorted;
  shownCount = list.length;
  if (!isMissingShown()) showExportable(list);
  offerUpdateAll(all);
  noteBoards(all);
  setListed(list);
  showChooseAll(list);
  if (all.length > 0) {
    setHidden(emptyStateEl, true);
    setHidden(tableWrapEl, false);
  } else {
    setHidden(tableWrapEl, true);
    setHidden(emptyStateEl, isScanning);
  }
  renderView();
  updateBoardCountLabel();
}

// Lists from events and answers are shown at the next frame, the latest only.
export function showBoards(boards) {
  waitingBoards = boards;
  if (frameRequested) return;
  frameRequested = true;
  requestAnimationFrame(() => {
    frameRequested = false;
    showWaitingBoards();
  });
}

// Shows a list still waiting for its frame now, for anything that reads the table.
function showWaitingBoards() {
  if (waitingBoards === null) return;
  const boards = waitingBoards;
  waitingBoards = null;
  renderBoards(boards);
}

// One list read at a time. Reads asked for while one is out share one more read after
// it, so a burst of scan ends or update steps costs two lists rather than one each,
// and the last read still starts after the last request.
let listRead = null;
let nextListRead = null;

async function readList() {
  try {
    showBoards(await listBoards());
  } finally {
    listRead = null;
  }
}

export function refreshBoards() {
  if (!listRead) {
    listRead = readList();
    return listRead;
  }
  if (!nextListRead) {
    nextListRead = listRead.catch(() => {}).then(() => {
      nextListRead = null;
      if (!listRead) listRead = readList();
      return listRead;
    });
  }
  return nextListRead;
}

// Renders the last list again, for changes that are not in it (update outcomes).
export function rerenderBoards() {
  showWaitingBoards();
  renderBoards(lastBoards);
}

// Shows the boards that pass the filter `text` (filter.js), from the top.
export function setFilter(text) {
  filterText = text;
  scrollTop = 0;
  if (tableWrapEl.scrollTop !== 0) tableWrapEl.scrollTop = 0;
  rerenderBoards();
  if (filterAnnounceTimer !== null) clearTimeout(filterAnnounceTimer);
  filterAnnounceTimer = setTimeout(() => {
    filterAnnounceTimer = null;
    // The Missing view says its own count.
    if (!isMissingShown()) announceStatus();
  }, FILTER_ANNOUNCE_MS);
}

// The row of the first board listed for which `wanted(board)` holds, rendered and
// scrolled to first when it is out of view; null when the table lists none.
function rowWhere(wanted) {
  showWaitingBoards();
  const place = listed.findIndex(wanted);
  if (place < 0) return null;
  if (!shownRows.has(listedKeys[place])) {
    tableWrapEl.scrollTop = place * ROW_HEIGHT;
    scrollTop = tableWrapEl.scrollTop;
    renderView();
  }
  const shown = shownRows.get(listedKeys[place]);
  return shown ? shown.tr : null;
}

// The first control (the name link) of the row of the board at `ip`; null when the
// table does not list the board.
export function boardRowControl(ip) {
  const tr = typeof ip === 'string' && ip !== '' ? rowWhere((b) => b.ip === ip) : null;
  return tr ? tr.querySelector('a, button') : null;
}

// The control matching `selector` in the row of the board with `id`; null when the
// table does not list the board.
function controlInRow(id, selector) {
  const tr = rowWhere((b) => b.id === id);
  return tr ? tr.querySelector(selector) : null;
}

// The board of the row holding `node`, or null.
function boardOfElement(node) {
  const tr = node instanceof Element ? node.closest('#board-table-body > tr') : null;
  const shown = tr ? rowOfElement.get(tr) : null;
  return shown ? shown.board : null;
}

// Whether any board was ever listed since start-up.
export function everListedBoards() {
  return everListed;
}

// ---------------------------------------------------------------------------
// Row actions and rescan

async function openBoard(ip) {
  if (!ip) return;
  try {
    await invoke('open_board_url', { ip });
  } catch (err) {
    console.error('Could not open board', ip, err);
    showToast('Could not open board');
  }
}

async function copyIp(ip) {
  if (!ip) return;
  try {
    await invoke('copy_to_clipboard', { text: ip });
    showToast('Copied!');
  } catch (err) {
    console.error('Could not copy address', ip, err);
  }
}

async function rescanNetwork() {
  showWaitingBoards();
  setScanning(true, lastBoardCount > 0 ? 'Refreshing boards…' : 'Checking known boards…');
  announceStatus();
  rescanBtn.disabled = true;
  rescanBtn.classList.add('spinning');
  rescanBtn.textContent = 'Scanning…';
  try {
    await invoke('rescan_network', {});
  } catch (err) {
    console.error('Rescan failed', err);
    showToast('Rescan failed');
    setScanning(false);
    announceStatus();
  } finally {
    rescanBtn.disabled = false;
    rescanBtn.classList.remove('spinning');
    rescanBtn.textContent = 'Rescan';
  }
}

function onTableClick(event) {
  const target = event.target instanceof Element ? event.target : event.target.parentElement;
  if (!target) return;
  const openEl = target.closest('[data-open-ip]');
  if (openEl && tableBodyEl.contains(openEl)) {
    event.preventDefault();
    openBoard(openEl.dataset.openIp);
    return;
  }
  const copyEl = target.closest('[data-copy-ip]');
  if (copyEl && tableBodyEl.contains(copyEl)) {
    event.preventDefault();
    event.stopPropagation();
    copyIp(copyEl.dataset.copyIp);
  }
}

// A row's check box was ticked or cleared.
function onTableChange(event) {
  const box = event.target;
  if (!(box instanceof HTMLInputElement) || !box.classList.contains('row-select')) return;
  const shown = rowOfElement.get(box.closest('#board-table-body > tr'));
  if (shown) choose(shown.board, box.checked);
}

export function setupTable() {
  rescanBtn.addEventListener('click', () => { rescanNetwork(); });
  tableBodyEl.addEventListener('click', onTableClick);
  tableBodyEl.addEventListener('change', onTableChange);
  setupSort({ changed: rerenderBoards });
  setupLabels({ body: tableBodyEl, rerenderTable: rerenderBoards, boardOfElement, controlInRow });
  setupHistory({ body: tableBodyEl, boardOfElement, controlInRow });
  // Labels, tags and notes show in rows, sort and filter them.
  onInventoryChange(() => {
    if (tableSort().column === 'label') resort();
    rerenderBoards();
  });
  setupSelect({ rerenderTable: rerenderBoards, shownBoards: () => ({ all: lastBoards, shown: listed }) });

  tableWrapEl.style.setProperty('--row-height', `${ROW_HEIGHT}px`);
  tableWrapEl.style.setProperty('--header-height', `${HEADER_HEIGHT}px`);
  // Scrolling and resizing bring other rows into view; scroll events come once a
  // frame, before it is drawn.
  tableWrapEl.addEventListener('scroll', () => {
    scrollTop = tableWrapEl.scrollTop;
    renderView();
  }, { passive: true });
  new ResizeObserver(() => {
    const height = tableWrapEl.clientHeight;
    if (height === viewHeight) return;
    viewHeight = height;
    renderView();
  }).observe(tableWrapEl);
}
