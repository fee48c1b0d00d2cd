// The Missing view: the boards the inventory remembers that are not listed now, in
// place of the table while the "Missing (N)" switch is on, most recently seen first.
// Each greyed row shows the label (or host name), the last address and firmware and
// how long ago the board was last seen ("2 h ago" under "Last Seen"), and can copy the address, probe it again
// (as Add board does) or forget the board, after a confirmation.
//
// Rows have the board table's fixed height, and only those in view (and the one
// holding the keyboard focus) are in the document, so a long list of missing boards
// costs what a screenful does.

import { invoke } from './shell.js';
import {
  entryFor, forgetBoard, missingCount, missingEntries, onInventoryChange,
} from './inventory.js';
import { formatFilteredCount, passesFilter, parseFilter } from './filter.js';
import { showExportable } from './export.js';
import { tagChips } from './label_cell.js';
import {
  announce, el, hideOnDismiss, modalDialog, setHidden, setText, showToast, textOr,
} from './ui.js';

const ROW_HEIGHT = 48;
const HEADER_HEIGHT = 34;
const OVERSCAN = 4;
// How often the "last seen" texts are brought up to date while the view is shown.
const AGO_REFRESH_MS = 30000;
const FILTER_ANNOUNCE_MS = 600;

const appMain = document.querySelector('.app-main');
const missingBtn = document.getElementById('missing-btn');
const wrapEl = document.getElementById('missing-wrap');
const tableEl = wrapEl.querySelector('.board-table');
const bodyEl = document.getElementById('missing-table-body');
const emptyEl = document.getElementById('missing-empty');
const forgetModal = document.getElementById('forget-modal');
const forgetDialog = modalDialog(forgetModal);
const forgetBody = document.getElementById('forget-modal-body');
const forgetError = document.getElementById('forget-error');
const forgetCancelBtn = document.getElementById('forget-cancel-btn');
const forgetConfirmBtn = document.getElementById('forget-confirm-btn');

let shownView = false;
let filterText = '';
// The entries listed (through the filter), in order, and id -> place among them.
let rows = [];
let placeOf = new Map();
// id -> {tr, entry, seen, probing, index}: the rows in the document.
const rendered = new Map();
const rowOfElement = new WeakMap();
// The ids being probed again.
const probing = new Set();
let scrollTop = 0;
let viewHeight = 0;
let agoTimer = null;
let filterAnnounceTimer = null;
// The board the forget dialog asks about: {id, name, place}, or null.
let forgetting = null;

// "just now", "5 min ago", "2 h ago", "3 days ago": how long `seconds` is, in words.
export function formatAgo(seconds) {
  const s = Number.isFinite(seconds) ? Math.max(0, Math.floor(seconds)) : 0;
  if (s < 60) return 'just now';
  if (s < 3600) return `${Math.floor(s / 60)} min ago`;
  if (s < 86400) return `${Math.floor(s / 3600)} h ago`;
  const days = Math.floor(s / 86400);
  return `${days} day${days === 1 ? '' : 's'} ago`;
}

const nowSeconds = () => Date.now() / 1000;

function entryName(entry) {
  return textOr(entry.label, textOr(entry.hostname, textOr(entry.ip, 'Unknown')));
}

export function isMissingShown() {
  return shownView;
}

// ---------------------------------------------------------------------------
// Rows

function cell(className, text) {
  const td = el('td', className, text);
  td.setAttribute('role', 'cell');
  return td;
}

function actionButton(className, text, label, id) {
  const button = el('button', className, text);
  button.type = 'button';
  button.dataset.missingId = id;
  button.setAttribute('aria-label', label);
  return button;
}

function renderCells(entry, seen) {
  const name = entryName(entry);
  const nameCell = cell('missing-name-cell');
  nameCell.appendChild(el('div', `missing-name${entry.label === '' ? '' : ' labelled'}`, name));
  if (entry.tags.length > 0) nameCell.appendChild(tagChips(entry.tags));
  const seenCell = cell('missing-seen-cell', seen);
  seenCell.title = entry.last_seen_unix > 0 ? new Date(entry.last_seen_unix * 1000).toLocaleString() : '';

  const actions = cell('missing-actions-cell');
  const hasIp = entry.ip !== '';
  const copy = actionButton('btn-copy-address btn-secondary btn-small', 'Copy', `Copy address of ${name}`, entry.id);
  copy.disabled = !hasIp;
  const probe = actionButton('btn-probe btn-secondary btn-small', probing.has(entry.id) ? 'Probing…' : 'Probe',
    `Probe ${name} again`, entry.id);
  probe.disabled = !hasIp || probing.has(entry.id);
  const forget = actionButton('btn-forget btn-secondary btn-small', 'Forget', `Forget ${name}`, entry.id);
  actions.append(copy, probe, forget);
  return [
    nameCell,
    cell('missing-ip-cell', textOr(entry.ip, '—')),
    cell('missing-firmware-cell', textOr(entry.firmware_version, '—')),
    seenCell,
    actions,
  ];
}

// The place of the row holding the focus, or -1.
function focusedPlace() {
  const focused = document.activeElement;
  if (!focused || !bodyEl.contains(focused)) return -1;
  const row = rowOfElement.get(focused.closest('#missing-table-body > tr'));
  const place = row ? placeOf.get(row.entry.id) : undefined;
  return place === undefined ? -1 : place;
}

function fillRow(row, entry, seen) {
  const focused = document.activeElement;
  const focusClass = focused && row.tr.contains(focused) ? focused.className : null;
  row.tr.replaceChildren(...renderCells(entry, seen));
  row.entry = entry;
  row.seen = seen;
  row.probing = probing.has(entry.id);
  if (focusClass) {
    const again = [...row.tr.querySelectorAll('button')].find((b) => b.className === focusClass && !b.disabled)
      || row.tr.querySelector('button:not(:disabled)');
    if (again) again.focus({ preventScroll: true });
  }
}

// Puts `trs` in this order into the body from `next` on.
function placeRows(trs, next) {
  let cursor = next;
  for (const tr of trs) {
    if (tr === cursor) cursor = cursor.nextElementSibling;
    else bodyEl.insertBefore(tr, cursor);
  }
}

function renderRows() {
  const n = rows.length;
  tableEl.setAttribute('aria-rowcount', String(n + 1));
  const height = `${n * ROW_HEIGHT}px`;
  if (bodyEl.style.height !== height) bodyEl.style.height = height;
  const view = viewHeight > 0 ? viewHeight : window.innerHeight;
  const top = Math.min(scrollTop, Math.max(0, HEADER_HEIGHT + n * ROW_HEIGHT - view)) - HEADER_HEIGHT;
  const first = Math.max(0, Math.floor(top / ROW_HEIGHT) - OVERSCAN);
  const last = Math.min(n, Math.ceil((top + view) / ROW_HEIGHT) + OVERSCAN);
  const focus = focusedPlace();
  const places = [];
  if (focus >= 0 && focus < first) places.push(focus);
  for (let i = first; i < last; i += 1) places.push(i);
  if (focus >= last) places.push(focus);

  const now = nowSeconds();
  const wanted = places.map((i) => {
    const entry = rows[i];
    const seen = formatAgo(now - entry.last_seen_unix);
    let row = rendered.get(entry.id);
    if (!row) {
      const tr = document.createElement('tr');
      tr.setAttribute('role', 'row');
      tr.className = 'missing-row';
      row = { tr, entry, seen, probing: false, index: -1 };
      rendered.set(entry.id, row);
      rowOfElement.set(tr, row);
      fillRow(row, entry, seen);
    } else if (row.entry !== entry || row.seen !== seen || row.probing !== probing.has(entry.id)) {
      fillRow(row, entry, seen);
    }
    if (row.index !== i) {
      row.index = i;
      row.tr.style.top = `${i * ROW_HEIGHT}px`;
      row.tr.setAttribute('aria-rowindex', String(i + 2));
    }
    return row.tr;
  });
  const keep = new Set(places.map((i) => rows[i].id));
  for (const [id, row] of rendered) {
    if (!keep.has(id)) {
      row.tr.remove();
      rendered.delete(id);
    }
  }
  // The focused row stays where it is in the document: moving it would lose the focus.
  const anchor = focus >= 0 ? rendered.get(rows[focus].id).tr : null;
  const at = anchor ? wanted.indexOf(anchor) : -1;
  if (at < 0) {
    placeRows(wanted, bodyEl.firstElementChild);
  } else {
    placeRows(wanted.slice(0, at), bodyEl.firstElementChild);
    placeRows(wanted.slice(at + 1), anchor.nextElementSibling);
  }
}

// The missing entries through the filter, rendered when the view is shown.
function renderView() {
  setText(missingBtn, `Missing (${missingCount()})`);
  if (!shownView) return;
  const filter = parseFilter(filterText);
  const all = missingEntries();
  rows = filter === null ? all : all.filter((e) => passesFilter(filter, e, e));
  placeOf = new Map();
  rows.forEach((entry, i) => placeOf.set(entry.id, i));
  showExportable(rows);
  setHidden(wrapEl, rows.length === 0);
  setText(emptyEl.firstElementChild, all.length === 0 ? 'No board is missing.' : 'No missing board passes the filter.');
  setHidden(emptyEl, rows.length !== 0);
  renderRows();
}

// ---------------------------------------------------------------------------
// The switch

function countText() {
  const total = missingCount();
  if (filterText.trim() !== '') return `${formatFilteredCount(rows.length, total)} missing`;
  return total === 1 ? '1 board missing' : `${total} boards missing`;
}

// Shows the missing boards in place of the table, or the table again; `showTable()`
// renders the table (and gives the export buttons its rows).
function setShown(on, showTable) {
  shownView = on;
  missingBtn.setAttribute('aria-pressed', String(on));
  appMain.classList.toggle('showing-missing', on);
  if (agoTimer !== null) clearInterval(agoTimer);
  agoTimer = null;
  if (on) {
    scrollTop = 0;
    wrapEl.scrollTop = 0;
    renderView();
    agoTimer = setInterval(renderRows, AGO_REFRESH_MS);
    announce(`Showing missing boards: ${countText()}`);
  } else {
    setHidden(wrapEl, true);
    setHidden(emptyEl, true);
    rows = [];
    for (const row of rendered.values()) row.tr.remove();
    rendered.clear();
    showTable();
    announce('Showing the boards found');
  }
}

// The filter box's text changed.
export function setMissingFilter(text) {
  filterText = text;
  if (!shownView) return;
  scrollTop = 0;
  if (wrapEl.scrollTop !== 0) wrapEl.scrollTop = 0;
  renderView();
  if (filterAnnounceTimer !== null) clearTimeout(filterAnnounceTimer);
  filterAnnounceTimer = setTimeout(() => {
    filterAnnounceTimer = null;
    if (shownView) announce(countText());
  }, FILTER_ANNOUNCE_MS);
}

// ---------------------------------------------------------------------------
// Row actions

async function copyAddress(entry) {
  try {
    await invoke('copy_to_clipboard', { text: entry.ip });
    showToast('Copied!');
  } catch (err) {
    console.error('Could not copy address', entry.ip, err);
    showToast('Could not copy the address');
  }
}

async function probeAgain(entry, refresh) {
  if (probing.has(entry.id) || entry.ip === '') return;
  const name = entryName(entry);
  probing.add(entry.id);
  renderRows();
  try {
    await invoke('add_board', { address: entry.ip });
    showToast(`${name} answered at ${entry.ip}`);
    refresh().catch(() => {});
  } catch (err) {
    showToast(typeof err === 'string' && err !== '' ? err : `No board answered at ${entry.ip}`);
  } finally {
    probing.delete(entry.id);
    if (shownView) renderRows();
  }
}

function showForgetError(text) {
  forgetError.textContent = text;
  forgetError.hidden = text === '';
}

function askForget(entry) {
  const name = entryName(entry);
  forgetting = { id: entry.id, name, place: placeOf.get(entry.id) ?? 0 };
  forgetBody.textContent = `Forget ${name}${entry.ip !== '' ? ` (last at ${entry.ip})` : ''}? Its label, tags and note `
    + 'are removed. If it answers again it is listed again, without them.';
  showForgetError('');
  forgetConfirmBtn.disabled = false;
  // The harmless choice first, so that a stray Enter forgets nothing.
  forgetDialog.open({ initialFocus: forgetCancelBtn, onEscape: closeForget, fallback: afterForgetFocus });
}

// Where the focus goes when the row asked about is gone: the row now in its place,
// or the switch.
function afterForgetFocus() {
  const place = forgetting ? Math.min(forgetting.place, rows.length - 1) : -1;
  const row = place >= 0 ? rendered.get(rows[place].id) : null;
  return (row && row.tr.querySelector('.btn-forget')) || missingBtn;
}

function closeForget() {
  forgetDialog.close();
  forgetting = null;
}

async function confirmForget() {
  if (!forgetting || forgetConfirmBtn.disabled) return;
  const asked = forgetting;
  forgetConfirmBtn.disabled = true;
  try {
    await forgetBoard(asked.id);
    if (forgetting !== asked) return;
    closeForget();
    showToast(`Forgot ${asked.name}`);
  } catch (err) {
    if (forgetting === asked) showForgetError(typeof err === 'string' && err !== '' ? err : 'The board could not be forgotten');
  } finally {
    forgetConfirmBtn.disabled = false;
  }
}

function onBodyClick(event, refresh) {
  const button = event.target instanceof Element ? event.target.closest('button[data-missing-id]') : null;
  if (!button || !bodyEl.contains(button)) return;
  const entry = entryFor(button.dataset.missingId);
  if (!entry) return;
  if (button.classList.contains('btn-copy-address')) copyAddress(entry);
  else if (button.classList.contains('btn-probe')) probeAgain(entry, refresh);
  else if (button.classList.contains('btn-forget')) askForget(entry);
}

// Wires the switch, the rows and the forget dialog. `showTable()` renders the board
// table again; `refresh()` asks for the board list again.
export function setupMissing({ showTable, refresh }) {
  missingBtn.addEventListener('click', () => setShown(!shownView, showTable));
  bodyEl.addEventListener('click', (event) => onBodyClick(event, refresh));
  forgetCancelBtn.addEventListener('click', () => closeForget());
  forgetConfirmBtn.addEventListener('click', () => { confirmForget(); });
  hideOnDismiss(forgetModal, closeForget);
  onInventoryChange(renderView);
  wrapEl.style.setProperty('--row-height', `${ROW_HEIGHT}px`);
  wrapEl.style.setProperty('--header-height', `${HEADER_HEIGHT}px`);
  wrapEl.addEventListener('scroll', () => {
    scrollTop = wrapEl.scrollTop;
    renderRows();
  }, { passive: true });
  new ResizeObserver(() => {
    const height = wrapEl.clientHeight;
    if (height === viewHeight) return;
    viewHeight = height;
    if (shownView) renderRows();
  }).observe(wrapEl);
}
