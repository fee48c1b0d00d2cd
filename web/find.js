// Finding boards: the filter box, exporting the boards shown, adding a board by its
// address, and the "Why is my board missing?" panel (also shown once on its own when
// the table stays empty after start-up).

import { invoke } from './shell.js';
import {
  boardName, el, hideOnDismiss, showToast, textOr, trapFocus,
} from './ui.js';

// How long the table may stay empty after start-up before the page explains why.
const EMPTY_HINT_MS = 30000;
const FILTERED_FIELDS = ['hostname', 'board_type', 'ip', 'firmware_version'];
const STATUS_INTRO = 'What each way of finding boards can do on this computer:';
const STATUS_EMPTY_INTRO = 'No boards have been found yet. What each way of finding boards can do on this computer:';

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

// The boards the table shows (through the filter), the ones an export writes.
let exportable = [];
// Asks for the board list again, after a board was added.
let refreshBoards = () => Promise.resolve();
// Let go of the keyboard focus each dialog holds while open.
let releaseAddBoard = null;
let releaseStatus = null;

function letGo(hold) {
  if (hold) hold();
  return null;
}

// ---------------------------------------------------------------------------
// Filter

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

// ---------------------------------------------------------------------------
// Export

// The table shows `boards`: the export buttons work on them.
export function showExportable(boards) {
  exportable = boards;
  const none = boards.length === 0;
  if (exportCsvBtn.disabled !== none) exportCsvBtn.disabled = none;
  if (exportJsonBtn.disabled !== none) exportJsonBtn.disabled = none;
}

async function exportShownBoards(format) {
  const ids = exportable.map((b) => b.id).filter((id) => typeof id === 'string' && id !== '');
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
  releaseAddBoard = letGo(releaseAddBoard);
  releaseAddBoard = trapFocus(addBoardModal.querySelector('.modal-dialog'), {
    initialFocus: addBoardAddress, onEscape: hideAddBoardModal, fallback: () => addBoardBtn,
  });
}

function hideAddBoardModal() {
  addBoardModal.hidden = true;
  releaseAddBoard = letGo(releaseAddBoard);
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

// ---------------------------------------------------------------------------
// "Why is my board missing?" panel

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
  releaseStatus = letGo(releaseStatus);
  releaseStatus = trapFocus(statusModal.querySelector('.modal-dialog'), {
    initialFocus: statusCloseBtn, onEscape: hideStatusPanel, fallback: () => statusLink,
  });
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
  releaseStatus = letGo(releaseStatus);
}

// Once, after start-up: shows the panel if `wanted()` still says so then (the table
// stayed empty all along, no other dialog open) and neither of this module's
// dialogs is open.
export function scheduleEmptyHint(wanted) {
  setTimeout(() => {
    if (!wanted() || !addBoardModal.hidden || !statusModal.hidden) return;
    showStatusPanel(true);
  }, EMPTY_HINT_MS);
}

// ---------------------------------------------------------------------------
// Wiring

// The dialogs, the filter box and the export buttons. `setFilter(text)` applies the
// filter box's text to the table; `refresh()` asks for the board list again.
export function setupFind({ setFilter, refresh }) {
  refreshBoards = refresh;

  addBoardBtn.addEventListener('click', () => showAddBoardModal());
  statusAddBtn.addEventListener('click', () => showAddBoardModal());
  addBoardCancelBtn.addEventListener('click', () => hideAddBoardModal());
  addBoardForm.addEventListener('submit', (event) => { submitAddBoard(event); });
  hideOnDismiss(addBoardModal, hideAddBoardModal);

  statusLink.addEventListener('click', (event) => {
    event.preventDefault();
    showStatusPanel(false);
  });
  statusCloseBtn.addEventListener('click', () => hideStatusPanel());
  hideOnDismiss(statusModal, hideStatusPanel);

  filterInput.addEventListener('input', () => setFilter(filterInput.value));
  exportCsvBtn.addEventListener('click', () => { exportShownBoards('csv'); });
  exportJsonBtn.addEventListener('click', () => { exportShownBoards('json'); });
}
