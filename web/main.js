// Quorvane Dovra page: board table, update dialogs and footer.
//
// Everything shown here that comes from the network (host names, models,
// firmware versions, update labels) is inserted as text through textContent
// and attribute setters, never parsed as HTML.

export const WEBSITE_HOST = 'quorvane.com';
export const DOVRA_DOWNLOAD_PAGE = 'https://quorvane.com/en/fun-stuff/quorvane-dovra';
export const VERSION_CHECK_DELAY_MS = 20000;
// How long a finished update's outcome stays on its row, and the Update All summary.
export const OUTCOME_DISPLAY_MS = 60000;

const TOAST_DURATION_MS = 1500;
const DEFAULT_SCAN_TEXT = 'Scanning for boards…';
const EMPTY_CELL = '—';
const UPDATING_STATES = ['starting', 'started', 'updating', 'reconnecting'];
const OUTCOMES = ['updated', 'unchanged', 'not-back'];
const SVG_NS = 'http://www.w3.org/2000/svg';
// How long the table may stay empty after start-up before the page explains why.
const EMPTY_HINT_MS = 30000;

// ---------------------------------------------------------------------------
// Elements and the shell bridge

const boardCountEl = document.getElementById('board-count');
const rescanBtn = document.getElementById('rescan-btn');
const updateAllBtn = document.getElementById('update-all-btn');
const emptyStateEl = document.getElementById('empty-state');
const tableWrapEl = document.getElementById('table-wrap');
const tableBodyEl = document.getElementById('board-table-body');
const updateSummaryEl = document.getElementById('update-summary');
const toastEl = document.getElementById('toast');
const footerEl = document.querySelector('.app-footer');
const appVersionEl = document.getElementById('app-version');
const dovraUpdateLink = document.getElementById('dovra-update-link');
const websiteLink = document.getElementById('website-link');
const updateModal = document.getElementById('update-modal');
const updateModalDialog = updateModal.querySelector('.modal-dialog');
const updateModalTitle = document.getElementById('update-modal-title');
const updateModalBody = document.getElementById('update-modal-body');
const updateCancelBtn = document.getElementById('update-cancel-btn');
const updateConfirmBtn = document.getElementById('update-confirm-btn');
const filterInput = document.getElementById('board-filter');
const statusLink = document.getElementById('status-link');
const addBoardBtn = document.getElementById('add-board-btn');
const exportCsvBtn = document.getElementById('export-csv-btn');
const exportJsonBtn = document.getElementById('export-json-btn');
const addBoardModal = document.getElementById('add-board-modal');
const addBoardForm = document.getElementById('add-board-form');
const addBoardAddress = document.getElementById('add-board-address');
const addBoardError = document.getElementById('add-board-error');
const addBoardCancelBtn = document.getElementById('add-board-cancel-btn');
const addBoardConfirmBtn = document.getElementById('add-board-confirm-btn');
const statusModal = document.getElementById('status-modal');
const statusIntro = document.getElementById('status-intro');
const statusList = document.getElementById('status-list');
const statusAddBtn = document.getElementById('status-add-btn');
const statusCloseBtn = document.getElementById('status-close-btn');

let invoke;
let listen;
let getVersion;

const shell = window.dovraShell;
if (shell) {
  if (typeof shell.invoke === 'function') invoke = shell.invoke.bind(shell);
  if (typeof shell.listen === 'function') listen = shell.listen.bind(shell);
  if (typeof shell.getVersion === 'function') getVersion = shell.getVersion.bind(shell);
} else {
  console.error('Dovra: the window shell interface (window.dovraShell) is missing');
}

// ---------------------------------------------------------------------------
// Page state

let isScanning = true;
let scanMessage = DEFAULT_SCAN_TEXT;
let lastBoardCount = 0;
let lastBoardsJson = '';
let toastTimer = null;
let pendingUpdateBoard = null;
let pendingUpdateBoards = null;
let lastBoards = [];
// The latest list not shown yet: lists are shown at most once per frame, the latest
// of them only.
let waitingBoards = null;
let frameRequested = false;
// Row key -> { tr, json, board }: the row shown for each board, kept across lists so
// that a board whose record did not change costs nothing.
const shownRows = new Map();
// ip -> { outcome, version, timer }: how each board's last update ended, while shown.
const updateOutcomes = new Map();
// The Update All in progress: the addresses sent, how many started (once answered)
// and the outcomes that came back so far.
let updateBatch = null;
let summaryTimer = null;
// The filter box's text, and the boards the table shows through it (page order).
let filterText = '';
let shownBoards = [];
// Whether any board was ever listed: the empty-table hint is for a table that never filled.
let everListed = false;

// ---------------------------------------------------------------------------
// Status line and scan state

export function formatCount(n) {
  if (n === 0) return 'No boards found';
  if (n === 1) return '1 Board found!';
  return `${n} Boards found!`;
}

// Setters that leave the document alone when nothing changes, so that a list equal
// to the one shown costs no work in the page at all.
function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

function setHidden(node, hidden) {
  if (node.hidden !== hidden) node.hidden = hidden;
}

function updateBoardCountLabel() {
  if (lastBoardCount > 0) {
    const countText = isFiltering() ? formatFilteredCount(shownBoards.length, lastBoardCount)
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

// ---------------------------------------------------------------------------
// Board table

export function isUpdating(board) {
  return !!board && UPDATING_STATES.includes(board.update_state);
}

export function getUpdatableBoards(boards) {
  if (!Array.isArray(boards)) return [];
  return boards.filter((b) => b && b.update_available === true
    && typeof b.update_label === 'string' && b.update_label !== ''
    && !isUpdating(b));
}

function textOr(value, fallback) {
  return typeof value === 'string' && value !== '' ? value : fallback;
}

function boardName(board) {
  return textOr(board.hostname, textOr(board.ip, 'Unknown'));
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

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

function renderUpdateProgress(board) {
  const p = board.update_progress;
  const percentage = p && typeof p === 'object' && p.total > 0
    ? Math.round((p.progress / p.total) * 100)
    : 0;
  const reconnecting = board.update_state === 'reconnecting';
  const indeterminate = percentage === 0 && !reconnecting;

  const wrap = el('div', 'update-progress-wrap');
  const track = el('div', 'update-progress');
  const bar = el('div', 'update-progress-bar');
  if (indeterminate) {
    bar.classList.add('indeterminate');
  } else {
    bar.style.width = `${Math.min(Math.max(percentage, 0), 100)}%`;
  }
  track.appendChild(bar);
  track.setAttribute('role', 'progressbar');
  track.setAttribute('aria-valuemin', '0');
  track.setAttribute('aria-valuemax', '100');
  if (!indeterminate) track.setAttribute('aria-valuenow', String(percentage));

  let label;
  if (reconnecting) label = 'Reconnecting…';
  else if (percentage > 0) label = `Updating… ${percentage}%`;
  else label = 'Updating…';

  wrap.appendChild(track);
  wrap.appendChild(el('div', 'update-progress-label', label));
  return wrap;
}

export function outcomeText(outcome, version) {
  const known = typeof version === 'string' && version !== '';
  if (outcome === 'updated') return known ? `Updated to ${version}` : 'Updated';
  if (outcome === 'unchanged') return known ? `Not updated — still ${version}` : 'Not updated';
  return 'Did not come back after the update';
}

// "3 updated · 1 did not come back": the non-zero counts, in this order.
export function summaryText(outcomes) {
  const count = (kind) => outcomes.filter((o) => o === kind).length;
  return [
    [count('updated'), 'updated'],
    [count('unchanged'), 'unchanged'],
    [count('not-back'), 'did not come back'],
  ].filter(([n]) => n > 0).map(([n, words]) => `${n} ${words}`).join(' · ');
}

function renderUpdateOutcome(board) {
  const shown = typeof board.ip === 'string' ? updateOutcomes.get(board.ip) : undefined;
  if (!shown) return null;
  return el('div', `update-outcome outcome-${shown.outcome}`, outcomeText(shown.outcome, shown.version));
}

function renderFirmwareCell(board, current) {
  const td = el('td', 'firmware-cell');
  if (board.firmware_version === 'factory') {
    td.appendChild(el('span', 'badge-awaiting', 'Awaiting setup'));
    return td;
  }
  td.appendChild(el('div', 'firmware-version', textOr(board.firmware_version, EMPTY_CELL)));
  const outcome = isUpdating(board) ? null : renderUpdateOutcome(board);
  if (outcome) td.appendChild(outcome);
  if (isUpdating(board)) {
    td.appendChild(renderUpdateProgress(board));
  } else if (board.update_available === true && textOr(board.update_label, '') !== '') {
    const btn = el('button', 'btn-update-inline', board.update_label);
    btn.type = 'button';
    btn.addEventListener('click', (event) => {
      event.preventDefault();
      // The button may outlive this record when a later one renders the same cell.
      showUpdateModal(current());
    });
    td.appendChild(btn);
  }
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
  const outcome = typeof board.ip === 'string' ? updateOutcomes.get(board.ip) : undefined;
  return outcome ? `${boardJson}|${outcome.outcome}|${outcome.version}` : boardJson;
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
  shownBoards = list;
  updateExportButtons();
  const json = `${filterText}\n[${allJsons.join(',')}]`;
  lastBoardCount = all.length;
  if (json === lastBoardsJson && !force) {
    updateBoardCountLabel();
    if (all.length === 0) setHidden(emptyStateEl, isScanning);
    return;
  }

  lastBoardsJson = json;
  lastBoards = all;

  const updatable = getUpdatableBoards(all);
  setHidden(updateAllBtn, updatable.length < 2);
  setText(updateAllBtn, `Update All (${updatable.length})`);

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
function showBoards(boards) {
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

async function refreshBoards() {
  showBoards(await invoke('list_boards', {}));
}

// Renders the last list again, for changes that are not in it (update outcomes).
function rerenderBoards() {
  showWaitingBoards();
  renderBoards(lastBoards, { force: true });
}

// ---------------------------------------------------------------------------
// Update outcomes

function forgetOutcome(ip) {
  const shown = updateOutcomes.get(ip);
  if (shown) clearTimeout(shown.timer);
  updateOutcomes.delete(ip);
}

function hideUpdateSummary() {
  if (summaryTimer !== null) clearTimeout(summaryTimer);
  summaryTimer = null;
  updateSummaryEl.hidden = true;
}

// Once every update the last Update All started has an outcome, one line sums them up.
function maybeShowUpdateSummary() {
  if (!updateBatch || updateBatch.started === null || updateBatch.outcomes.size < updateBatch.started) return;
  updateSummaryEl.textContent = summaryText([...updateBatch.outcomes.values()]);
  updateSummaryEl.hidden = false;
  updateBatch = null;
  if (summaryTimer !== null) clearTimeout(summaryTimer);
  summaryTimer = setTimeout(hideUpdateSummary, OUTCOME_DISPLAY_MS);
}

function onUpdateResult(payload) {
  if (!payload || typeof payload.ip !== 'string' || payload.ip === '' || !OUTCOMES.includes(payload.outcome)) return;
  const { ip, outcome } = payload;
  forgetOutcome(ip);
  const timer = setTimeout(() => {
    updateOutcomes.delete(ip);
    rerenderBoards();
  }, OUTCOME_DISPLAY_MS);
  updateOutcomes.set(ip, { outcome, version: payload.firmware_version, timer });
  if (updateBatch && updateBatch.ips.has(ip)) {
    updateBatch.outcomes.set(ip, outcome);
    maybeShowUpdateSummary();
  }
  rerenderBoards();
}

// ---------------------------------------------------------------------------
// Row actions, rescan, toast

function showToast(message) {
  toastEl.textContent = message;
  toastEl.hidden = false;
  if (toastTimer !== null) clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toastEl.hidden = true;
    toastTimer = null;
  }, TOAST_DURATION_MS);
}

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

// ---------------------------------------------------------------------------
// Update dialogs

function openModal(title, body, confirmText) {
  updateModalTitle.textContent = title;
  updateModalBody.textContent = body;
  updateConfirmBtn.textContent = confirmText;
  updateModal.hidden = false;
  // Focus the harmless choice so a stray Enter does not start an update.
  updateCancelBtn.focus();
}

function showUpdateModal(board) {
  pendingUpdateBoard = board;
  pendingUpdateBoards = null;
  const label = textOr(board.update_label, 'Update');
  const ip = textOr(board.ip, '');
  const name = textOr(board.hostname, ip);
  openModal(
    'Confirm Update',
    `Update ${name} (${ip})?\n\n${label}. The board will be offline for approximately 30 seconds.`,
    'Update',
  );
}

function showUpdateAllModal(boards) {
  pendingUpdateBoard = null;
  pendingUpdateBoards = boards;
  const lines = boards.map((b) => `• ${boardName(b)} (${textOr(b.ip, '')}) — ${textOr(b.update_label, '')}`);
  openModal(
    'Confirm Update All',
    `Update ${boards.length} boards?\n\n${lines.join('\n')}\n\n`
      + 'Each board will be offline for approximately 30 seconds. Updates run in parallel.',
    'Update All',
  );
}

function hideUpdateModal() {
  pendingUpdateBoard = null;
  pendingUpdateBoards = null;
  updateModal.hidden = true;
}

async function confirmUpdate() {
  if (pendingUpdateBoards && pendingUpdateBoards.length > 0) {
    const ips = pendingUpdateBoards
      .map((b) => (typeof b.ip === 'string' ? b.ip : ''))
      .filter((ip) => ip.trim() !== '');
    hideUpdateModal();
    // Outcomes may arrive before the answer: the batch collects them from now on.
    const batch = { ips: new Set(ips), started: null, outcomes: new Map() };
    updateBatch = batch;
    hideUpdateSummary();
    ips.forEach(forgetOutcome);
    try {
      const started = await invoke('start_all_updates', { ips });
      showToast(`Updating ${started} board${started === 1 ? '' : 's'}…`);
      if (updateBatch === batch) {
        batch.started = typeof started === 'number' ? started : 0;
        maybeShowUpdateSummary();
      }
    } catch (err) {
      console.error('Update All failed', err);
      showToast('Update failed');
      if (updateBatch === batch) updateBatch = null;
    }
    return;
  }
  if (pendingUpdateBoard && textOr(pendingUpdateBoard.ip, '') !== '') {
    const { ip } = pendingUpdateBoard;
    hideUpdateModal();
    forgetOutcome(ip);
    try {
      await invoke('start_update', { ip });
    } catch (err) {
      console.error('Update failed', ip, err);
      showToast('Update failed');
    }
  }
}

async function onUpdateAllClick() {
  try {
    const boards = await invoke('list_boards', {});
    const updatable = getUpdatableBoards(boards);
    if (updatable.length >= 2) showUpdateAllModal(updatable);
  } catch (err) {
    console.error('Could not list boards for Update All', err);
  }
}

function wireUpdateModal() {
  updateCancelBtn.addEventListener('click', () => hideUpdateModal());
  updateConfirmBtn.addEventListener('click', () => { confirmUpdate(); });
  updateModal.addEventListener('click', (event) => {
    if (event.target === updateModal) hideUpdateModal();
  });
  updateModalDialog.addEventListener('click', (event) => event.stopPropagation());
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && !updateModal.hidden) hideUpdateModal();
  });
}

// ---------------------------------------------------------------------------
// Footer: version, release check, links

export function parseVersionParts(version) {
  return String(version).trim().replace(/^[vV]/, '').split('.').map((piece) => {
    const n = parseInt(piece, 10);
    return Number.isNaN(n) ? 0 : n;
  });
}

export function isNewerVersion(latest, current) {
  const a = parseVersionParts(latest);
  const b = parseVersionParts(current);
  const length = Math.max(a.length, b.length);
  for (let i = 0; i < length; i += 1) {
    const x = a[i] ?? 0;
    const y = b[i] ?? 0;
    if (x > y) return true;
    if (x < y) return false;
  }
  return false;
}

function showDovraUpdateAvailable(latestVersion, releasePage) {
  const version = String(latestVersion).replace(/^[vV]/, '');
  dovraUpdateLink.textContent = `v${version} available — Download`;
  dovraUpdateLink.setAttribute('href', textOr(releasePage, DOVRA_DOWNLOAD_PAGE));
  dovraUpdateLink.hidden = false;
  footerEl.classList.add('has-update');
}

async function openDovraUpdatePage(event) {
  event.preventDefault();
  const href = dovraUpdateLink.getAttribute('href');
  const url = href && href !== '#' ? href : DOVRA_DOWNLOAD_PAGE;
  try {
    await invoke('open_external_url', { url });
  } catch (err) {
    console.error('Could not open the download page', err);
  }
}

function scheduleVersionCheck(currentVersion) {
  if (!currentVersion) return;
  setTimeout(async () => {
    try {
      const latest = await invoke('fetch_latest_release', {});
      if (latest && typeof latest.version === 'string' && latest.version !== ''
          && isNewerVersion(latest.version, currentVersion)) {
        showDovraUpdateAvailable(latest.version, latest.release_page);
      }
    } catch (err) {
      console.error('Release check failed', err);
    }
  }, VERSION_CHECK_DELAY_MS);
}

async function openWebsite(event) {
  event.preventDefault();
  try {
    await invoke('open_external_url', { url: `https://${WEBSITE_HOST}` });
  } catch (err) {
    console.error('Could not open website', err);
    showToast('Could not open website');
  }
}

async function showAppVersion() {
  try {
    if (!getVersion) throw new Error('the window shell has no version query');
    const version = await getVersion();
    appVersionEl.textContent = `v${version}`;
    scheduleVersionCheck(version);
  } catch (err) {
    console.error('Could not read the application version', err);
  }
}

// ---------------------------------------------------------------------------
// Filter

const FILTERED_FIELDS = ['hostname', 'board_type', 'ip', 'firmware_version'];

// Whether the board's name, type, address or firmware holds `query`, ignoring case.
export function boardMatchesFilter(board, query) {
  const needle = String(query ?? '').trim().toLowerCase();
  if (needle === '') return true;
  return FILTERED_FIELDS.some((field) => typeof board[field] === 'string'
    && board[field].toLowerCase().includes(needle));
}

// The boards that pass the filter, in the order given.
export function filterBoards(boards, query) {
  return boards.filter((b) => boardMatchesFilter(b, query));
}

export function formatFilteredCount(shown, total) {
  return `${shown} of ${total} boards`;
}

function isFiltering() {
  return filterText.trim() !== '';
}

function onFilterInput() {
  filterText = filterInput.value;
  rerenderBoards();
}

// ---------------------------------------------------------------------------
// Export

function updateExportButtons() {
  const none = shownBoards.length === 0;
  if (exportCsvBtn.disabled !== none) exportCsvBtn.disabled = none;
  if (exportJsonBtn.disabled !== none) exportJsonBtn.disabled = none;
}

async function exportShownBoards(format) {
  const ids = shownBoards.map((b) => b.id).filter((id) => typeof id === 'string' && id !== '');
  if (ids.length === 0) return;
  try {
    const path = await invoke('export_boards', { format, ids });
    if (typeof path === 'string' && path !== '') {
      showToast(`Exported ${ids.length} board${ids.length === 1 ? '' : 's'} to ${path.split('/').pop()}`);
    }
  } catch (err) {
    console.error('Export failed', err);
    showToast('Export failed');
  }
}

// ---------------------------------------------------------------------------
// Add board dialog

function showAddBoardError(text) {
  addBoardError.textContent = text;
  addBoardError.hidden = text === '';
}

function showAddBoardModal() {
  hideStatusPanel();
  addBoardAddress.value = '';
  showAddBoardError('');
  addBoardConfirmBtn.disabled = false;
  addBoardConfirmBtn.textContent = 'Add';
  addBoardModal.hidden = false;
  addBoardAddress.focus();
}

function hideAddBoardModal() {
  addBoardModal.hidden = true;
}

async function submitAddBoard(event) {
  event.preventDefault();
  if (addBoardConfirmBtn.disabled) return;
  const address = addBoardAddress.value;
  addBoardConfirmBtn.disabled = true;
  addBoardConfirmBtn.textContent = 'Adding…';
  showAddBoardError('');
  try {
    const added = await invoke('add_board', { address });
    hideAddBoardModal();
    showToast(`Added ${added && typeof added === 'object' ? boardName(added) : address.trim()}`);
    refreshBoards().catch(() => {});
  } catch (err) {
    showAddBoardError(typeof err === 'string' && err !== '' ? err : `No board answered at ${address.trim()}`);
  } finally {
    addBoardConfirmBtn.disabled = false;
    addBoardConfirmBtn.textContent = 'Add';
  }
}

function wireAddBoardModal() {
  addBoardBtn.addEventListener('click', () => showAddBoardModal());
  statusAddBtn.addEventListener('click', () => showAddBoardModal());
  addBoardCancelBtn.addEventListener('click', () => hideAddBoardModal());
  addBoardForm.addEventListener('submit', (event) => { submitAddBoard(event); });
  addBoardModal.addEventListener('click', (event) => {
    if (event.target === addBoardModal) hideAddBoardModal();
  });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && !addBoardModal.hidden) hideAddBoardModal();
  });
}

// ---------------------------------------------------------------------------
// "Why is my board missing?" panel

const STATUS_INTRO = 'What each way of finding boards can do on this computer:';
const STATUS_EMPTY_INTRO = 'No boards have been found yet. What each way of finding boards can do on this computer:';

function renderStatusItem(status) {
  const item = el('li', `status-item${status.works === true ? '' : ' broken'}`);
  const verdict = status.works === true ? 'works' : 'does not work';
  item.appendChild(el('div', 'status-name', `${textOr(status.name, textOr(status.method, ''))}: ${verdict}`));
  item.appendChild(el('p', 'status-summary', textOr(status.summary, '')));
  if (typeof status.advice === 'string' && status.advice !== '') {
    item.appendChild(el('p', 'status-advice', `What to do: ${status.advice}`));
  }
  return item;
}

export function renderStatusList(statuses) {
  statusList.replaceChildren(...(Array.isArray(statuses) ? statuses : [])
    .filter((s) => s && typeof s === 'object').map(renderStatusItem));
}

async function showStatusPanel(becauseEmpty) {
  if (!addBoardModal.hidden) return;
  statusIntro.textContent = 'Checking…';
  statusList.replaceChildren();
  statusModal.hidden = false;
  statusCloseBtn.focus();
  try {
    const statuses = await invoke('discovery_status', {});
    statusIntro.textContent = becauseEmpty ? STATUS_EMPTY_INTRO : STATUS_INTRO;
    renderStatusList(statuses);
  } catch (err) {
    statusIntro.textContent = `Could not check discovery: ${typeof err === 'string' ? err : 'no answer'}`;
  }
}

function hideStatusPanel() {
  statusModal.hidden = true;
}

// Once, after start-up: a table that stayed empty all along gets the panel.
function scheduleEmptyHint() {
  setTimeout(() => {
    if (everListed || !updateModal.hidden || !addBoardModal.hidden || !statusModal.hidden) return;
    showStatusPanel(true);
  }, EMPTY_HINT_MS);
}

function wireStatusPanel() {
  statusLink.addEventListener('click', (event) => {
    event.preventDefault();
    showStatusPanel(false);
  });
  statusCloseBtn.addEventListener('click', () => hideStatusPanel());
  statusModal.addEventListener('click', (event) => {
    if (event.target === statusModal) hideStatusPanel();
  });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && !statusModal.hidden) hideStatusPanel();
  });
}

// ---------------------------------------------------------------------------
// Start-up

async function init() {
  if (!invoke || !listen) {
    console.error('Dovra: cannot start without the window shell\'s invoke and listen');
    return;
  }

  websiteLink.addEventListener('click', openWebsite);
  dovraUpdateLink.addEventListener('click', openDovraUpdatePage);
  rescanBtn.addEventListener('click', () => { rescanNetwork(); });
  tableBodyEl.addEventListener('click', onTableClick);
  updateAllBtn.addEventListener('click', () => { onUpdateAllClick(); });
  filterInput.addEventListener('input', onFilterInput);
  exportCsvBtn.addEventListener('click', () => { exportShownBoards('csv'); });
  exportJsonBtn.addEventListener('click', () => { exportShownBoards('json'); });
  scheduleEmptyHint();

  showAppVersion();

  await listen('boards-updated', (event) => {
    const payload = event ? event.payload : undefined;
    showBoards(Array.isArray(payload) ? payload : []);
  });
  await listen('scan-state', (event) => {
    const payload = event && event.payload && typeof event.payload === 'object' ? event.payload : {};
    const scanning = payload.scanning === true;
    setScanning(scanning, payload.message);
    if (!scanning) {
      refreshBoards().catch(() => {});
    } else if (lastBoardCount > 0) {
      updateBoardCountLabel();
    }
  });
  await listen('board-update-progress', () => {
    refreshBoards().catch(() => {});
  });
  await listen('board-update-result', (event) => {
    onUpdateResult(event ? event.payload : undefined);
  });

  try {
    await refreshBoards();
  } catch (err) {
    console.error('Could not list boards', err);
  }
}

wireUpdateModal();
hideUpdateModal();
wireAddBoardModal();
wireStatusPanel();
init().catch((err) => console.error('Dovra: start-up failed', err));
