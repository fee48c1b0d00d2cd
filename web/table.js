// The board table and the status line above it: one row per board, rendered from
// the lists the back end sends, the row links and copy buttons, and Rescan.

import { invoke } from './shell.js';
import { filterBoards, formatFilteredCount, showExportable } from './find.js';
import { isUpdating, offerUpdateAll, outcomeKey, renderUpdateParts } from './update.js';
import { boardName, el, setHidden, setText, showToast, textOr } from './ui.js';

const DEFAULT_SCAN_TEXT = 'Scanning for boards…';
const EMPTY_CELL = '—';
const SVG_NS = 'http://www.w3.org/2000/svg';

const boardCountEl = document.getElementById('board-count');
const rescanBtn = document.getElementById('rescan-btn');
const emptyStateEl = document.getElementById('empty-state');
const tableWrapEl = document.getElementById('table-wrap');
const tableBodyEl = document.getElementById('board-table-body');

let isScanning = true;
let scanMessage = DEFAULT_SCAN_TEXT;
let lastBoardCount = 0;
let lastBoardsJson = '';
let lastBoards = [];
// The latest list not shown yet: lists are shown at most once per frame, the latest
// of them only.
let waitingBoards = null;
let frameRequested = false;
// Row key -> { tr, json, board }: the row shown for each board, kept across lists so
// that a board whose record did not change costs nothing.
const shownRows = new Map();
// The filter box's text, and how many boards the table shows through it.
let filterText = '';
let shownCount = 0;
// Whether any board was ever listed: the empty-table hint is for a table that never filled.
let everListed = false;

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
    if (tableBodyEl.rows.length === 0) tableWrapEl.hidden = true;
  }
}

// A scan-state event: {scanning, message}. When a scan ends the list is read again.
export function scanStateChanged(payload) {
  const state = payload && typeof payload === 'object' ? payload : {};
  const scanning = state.scanning === true;
  setScanning(scanning, state.message);
  if (!scanning) refreshBoards().catch(() => {});
}

// ---------------------------------------------------------------------------
// Cells

function boardLink(ip, text) {
  const link = el('a', 'board-link', text);
  link.href = '#';
  link.dataset.openIp = ip;
  return link;
}

function renderNameCell(board) {
  const td = el('td', 'name-cell');
  td.appendChild(boardLink(textOr(board.ip, ''), boardName(board)));
  return td;
}

function renderFirmwareCell(board, current) {
  const td = el('td', 'firmware-cell');
  if (board.firmware_version === 'factory') {
    td.appendChild(el('span', 'badge-awaiting', 'Awaiting setup'));
    return td;
  }
  td.appendChild(el('div', 'firmware-version', textOr(board.firmware_version, EMPTY_CELL)));
  td.append(...renderUpdateParts(board, current));
  return td;
}

function copyIcon() {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('class', 'copy-icon');
  svg.setAttribute('width', '16');
  svg.setAttribute('height', '16');
  svg.setAttribute('viewBox', '0 0 16 16');
  svg.setAttribute('fill', 'none');
  svg.setAttribute('stroke', 'currentColor');
  svg.setAttribute('stroke-width', '1.4');
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('focusable', 'false');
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
  const td = el('td');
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
  const td = el('td', 'data-cell');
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
  const td = el('td', 'uptime-cell');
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

function renderCells(board, current) {
  return [
    renderNameCell(board),
    el('td', 'type-cell', textOr(board.board_type, EMPTY_CELL)),
    renderFirmwareCell(board, current),
    renderIpCell(board),
    renderDataCell(board),
    renderUptimeCell(board),
  ];
}

// Brings a row up to date in place: the row element stays, and only the cells that
// differ from what is shown are replaced.
function updateRow(shown, board) {
  const { tr } = shown;
  tr.classList.toggle('row-updating', isUpdating(board));
  const cells = renderCells(board, () => shown.board);
  cells.forEach((cell, i) => {
    const old = tr.children[i];
    if (!old) tr.appendChild(cell);
    else if (!old.isEqualNode(cell)) old.replaceWith(cell);
  });
}

// What a row shows: its record, and the outcome of its last update while shown.
function rowJson(boardJson, board) {
  return boardJson + outcomeKey(board);
}

// Rows are keyed by board id (the address for a record without one); a key that
// comes twice in one list gets a row for each.
function rowKey(board, taken) {
  const base = typeof board.id === 'string' && board.id !== '' ? `id:${board.id}` : `ip:${textOr(board.ip, '')}`;
  let key = base;
  for (let n = 2; taken.has(key); n += 1) key = `${base}#${n}`;
  taken.add(key);
  return key;
}

// Makes the table show `list` (in its order), touching only rows that changed.
function renderRows(list, boardJsons) {
  const wanted = [];
  const taken = new Set();
  list.forEach((board, i) => {
    const key = rowKey(board, taken);
    const json = rowJson(boardJsons[i], board);
    let shown = shownRows.get(key);
    if (!shown) {
      shown = { tr: document.createElement('tr'), json: null, board };
      shownRows.set(key, shown);
    }
    shown.board = board;
    if (shown.json !== json) {
      updateRow(shown, board);
      shown.json = json;
    }
    wanted.push(shown);
  });
  for (const [key, shown] of shownRows) {
    if (!taken.has(key)) {
      shown.tr.remove();
      shownRows.delete(key);
    }
  }
  let next = tableBodyEl.firstElementChild;
  for (const { tr } of wanted) {
    if (tr === next) next = next.nextElementSibling;
    else tableBodyEl.insertBefore(tr, next);
  }
}

function renderBoards(boards, { force = false } = {}) {
  const all = Array.isArray(boards) ? boards.filter((b) => b && typeof b === 'object') : [];
  if (all.length > 0) everListed = true;
  const allJsons = all.map((b) => JSON.stringify(b));
  const jsonOf = new Map(all.map((b, i) => [b, allJsons[i]]));
  const list = filterBoards(all, filterText);
  shownCount = list.length;
  showExportable(list);
  const json = `${filterText}\n[${allJsons.join(',')}]`;
  lastBoardCount = all.length;
  if (json === lastBoardsJson && !force) {
    updateBoardCountLabel();
    if (all.length === 0) setHidden(emptyStateEl, isScanning);
    return;
  }

  lastBoardsJson = json;
  lastBoards = all;

  offerUpdateAll(all);
  renderRows(list, list.map((b) => jsonOf.get(b)));
  updateBoardCountLabel();
  if (all.length > 0) {
    setHidden(emptyStateEl, true);
    setHidden(tableWrapEl, false);
  } else {
    setHidden(tableWrapEl, true);
    setHidden(emptyStateEl, isScanning);
  }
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

export async function refreshBoards() {
  showBoards(await invoke('list_boards', {}));
}

// Renders the last list again, for changes that are not in it (update outcomes).
export function rerenderBoards() {
  showWaitingBoards();
  renderBoards(lastBoards, { force: true });
}

// Shows the boards whose name, type, address or firmware holds `text`.
export function setFilter(text) {
  filterText = text;
  rerenderBoards();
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
  rescanBtn.disabled = true;
  rescanBtn.classList.add('spinning');
  rescanBtn.textContent = 'Scanning…';
  try {
    await invoke('rescan_network', {});
  } catch (err) {
    console.error('Rescan failed', err);
    showToast('Rescan failed');
    setScanning(false);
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

export function setupTable() {
  rescanBtn.addEventListener('click', () => { rescanNetwork(); });
  tableBodyEl.addEventListener('click', onTableClick);
}
