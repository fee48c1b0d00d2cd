// Firmware updates: the Update and Update All buttons, progress in a row, how each
// update ended (on its row, and one line for an Update All or a sequence), the
// confirmation dialog, and a desktop notification when updates finish. The table
// asks this module for a row's update parts; this module asks the table to render
// again when an outcome comes or goes.

import { invoke, listBoards } from './shell.js';
import {
  announce, boardName, el, hideOnDismiss, modalDialog, setHidden, setText, showToast, textOr,
} from './ui.js';

// How long a finished update's outcome stays on its row, and the Update All summary.
export const OUTCOME_DISPLAY_MS = 60000;

// 'checking-data': back on the new firmware, a rollout waits for the board to receive
// data again before it counts it as updated.
const UPDATING_STATES = ['starting', 'started', 'updating', 'reconnecting', 'checking-data'];
const OUTCOMES = ['updated', 'unchanged', 'not-back', 'no-data'];

const updateAllBtn = document.getElementById('update-all-btn');
const updateSummaryEl = document.getElementById('update-summary');
const updateModal = document.getElementById('update-modal');
const updateDialog = modalDialog(updateModal);
const updateModalTitle = document.getElementById('update-modal-title');
const updateModalBody = document.getElementById('update-modal-body');
const updateCancelBtn = document.getElementById('update-cancel-btn');
const updateConfirmBtn = document.getElementById('update-confirm-btn');

let pendingUpdateBoard = null;
let pendingUpdateBoards = null;
// ip -> { outcome, version, timer }: how each board's last update ended, while shown.
const updateOutcomes = new Map();
// The Update All in progress: the addresses sent, how many started (once answered)
// and the outcomes that came back so far.
let updateBatch = null;
// ip -> name: boards updated on their own (their row's Update button), until their
// outcome comes; the desktop is told of each. Boards in a batch or a sequence are
// told of once, when all of them are done.
const singleUpdates = new Map();
let summaryTimer = null;
// Renders the table again with the outcomes as they are now.
let rerender = () => {};
// The first control of a board's row, given its address (null when not listed).
let rowControl = () => null;

// ---------------------------------------------------------------------------
// What a board's record says

export function isUpdating(board) {
  return !!board && UPDATING_STATES.includes(board.update_state);
}

export function getUpdatableBoards(boards) {
  if (!Array.isArray(boards)) return [];
  return boards.filter((b) => b && b.update_available === true
    && typeof b.update_label === 'string' && b.update_label !== ''
    && !isUpdating(b));
}

export function outcomeText(outcome, version) {
  const known = typeof version === 'string' && version !== '';
  if (outcome === 'updated') return known ? `Updated to ${version}` : 'Updated';
  if (outcome === 'unchanged') return known ? `Not updated — still ${version}` : 'Not updated';
  if (outcome === 'no-data') return 'No data after update';
  return 'Did not come back after the update';
}

// "3 updated · 1 did not come back": the non-zero counts, in this order.
export function summaryText(outcomes) {
  const count = (kind) => outcomes.filter((o) => o === kind).length;
  return [
    [count('updated'), 'updated'],
    [count('unchanged'), 'unchanged'],
    [count('not-back'), 'did not come back'],
    [count('no-data'), 'no data after update'],
  ].filter(([n]) => n > 0).map(([n, words]) => `${n} ${words}`).join(' · ');
}

// What stopped a sequence of updates, in words.
const STOP_WORDS = {
  'not-back': 'did not come back',
  unchanged: 'not updated',
  'start-failed': 'could not start',
};

// The line for an update-sequence-finished payload {updated, stopped_at, outcome,
// not_started}: "2 updated · stopped at 198.51.100.7: did not come back · 3 not
// started", leaving out the parts that are zero and the stop when nothing stopped.
export function sequenceSummaryText(payload) {
  if (!payload || typeof payload !== 'object') return '';
  const updated = Number.isSafeInteger(payload.updated) && payload.updated > 0 ? payload.updated : 0;
  const notStarted = Array.isArray(payload.not_started)
    ? payload.not_started.filter((ip) => typeof ip === 'string').length : 0;
  const stoppedAt = typeof payload.stopped_at === 'string' ? payload.stopped_at.trim().slice(0, 253) : '';
  const parts = [];
  if (updated > 0) parts.push(`${updated} updated`);
  if (stoppedAt !== '') {
    const words = Object.prototype.hasOwnProperty.call(STOP_WORDS, payload.outcome) ? STOP_WORDS[payload.outcome] : '';
    parts.push(words ? `stopped at ${stoppedAt}: ${words}` : `stopped at ${stoppedAt}`);
  }
  if (notStarted > 0) parts.push(`${notStarted} not started`);
  return parts.join(' · ');
}

// The longest notification the back end takes, in characters.
const NOTIFICATION_MAX = 500;

// Tells the desktop, which shows it only while the window is not focused; a shell
// without notifications is no error for the page. A longer text is cut to what the
// back end takes (a rollout's line naming its failed boards can be longer) rather
// than refused.
export function notifyDesktop(text) {
  if (text === '') return;
  const chars = Array.from(text);
  const fits = chars.length <= NOTIFICATION_MAX ? text : `${chars.slice(0, NOTIFICATION_MAX - 1).join('')}…`;
  invoke('notify_desktop', { text: fits }).catch(() => {});
}

// ---------------------------------------------------------------------------
// A row's update parts

function shownOutcome(board) {
  return typeof board.ip === 'string' ? updateOutcomes.get(board.ip) : undefined;
}

// What a row shows beyond its record: the outcome of its last update while shown
// ('' for none). A row whose record and outcome did not change is left alone.
export function outcomeKey(board) {
  const shown = shownOutcome(board);
  return shown ? `|${shown.outcome}|${shown.version}` : '';
}

function renderUpdateProgress(board) {
  const p = board.update_progress;
  const percentage = p && typeof p === 'object' && p.total > 0
    ? Math.round((p.progress / p.total) * 100)
    : 0;
  const reconnecting = board.update_state === 'reconnecting';
  const checking = board.update_state === 'checking-data';
  const indeterminate = percentage === 0 && !reconnecting && !checking;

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
  track.setAttribute('aria-label', 'Firmware update');
  track.setAttribute('aria-valuemin', '0');
  track.setAttribute('aria-valuemax', '100');
  if (!indeterminate) track.setAttribute('aria-valuenow', String(percentage));

  let label;
  if (reconnecting) label = 'Reconnecting…';
  else if (checking) label = 'Checking data…';
  else if (percentage > 0) label = `Updating… ${percentage}%`;
  else label = 'Updating…';

  wrap.appendChild(track);
  wrap.appendChild(el('div', 'update-progress-label', label));
  return wrap;
}

// The firmware cell's parts under the version: the last outcome and the Update
// button, or the progress while updating. `current()` is the board's latest record:
// the button may outlive this one when a later record renders the same cell.
export function renderUpdateParts(board, current) {
  if (isUpdating(board)) return [renderUpdateProgress(board)];
  const parts = [];
  const shown = shownOutcome(board);
  if (shown) {
    const text = outcomeText(shown.outcome, shown.version);
    const outcome = el('div', `update-outcome outcome-${shown.outcome}`, text);
    outcome.title = text; // the whole text where the row has room for less
    parts.push(outcome);
  }
  if (board.update_available === true && textOr(board.update_label, '') !== '') {
    const btn = el('button', 'btn-update-inline', board.update_label);
    btn.type = 'button';
    btn.addEventListener('click', (event) => {
      event.preventDefault();
      showUpdateModal(current());
    });
    parts.push(btn);
  }
  return parts;
}

// Update All is offered for two or more boards with an update.
export function offerUpdateAll(boards) {
  const updatable = getUpdatableBoards(boards);
  setHidden(updateAllBtn, updatable.length < 2);
  setText(updateAllBtn, `Update All (${updatable.length})`);
}

// ---------------------------------------------------------------------------
// Outcomes

function forgetOutcome(ip) {
  const shown = updateOutcomes.get(ip);
  if (shown) clearTimeout(shown.timer);
  updateOutcomes.delete(ip);
}

// Boards started again: their rows show the new update, not how the last one ended.
export function forgetOutcomes(ips) {
  ips.forEach(forgetOutcome);
  ips.forEach((ip) => singleUpdates.delete(ip));
  rerender();
}

function hideUpdateSummary() {
  if (summaryTimer !== null) clearTimeout(summaryTimer);
  summaryTimer = null;
  updateSummaryEl.hidden = true;
}

// Shows `text` on the summary line for a minute.
function showUpdateSummary(text) {
  updateSummaryEl.textContent = text;
  updateSummaryEl.hidden = false;
  announce(text);
  if (summaryTimer !== null) clearTimeout(summaryTimer);
  summaryTimer = setTimeout(hideUpdateSummary, OUTCOME_DISPLAY_MS);
}

// Once every update the last Update All started has an outcome, one line sums them up.
function maybeShowUpdateSummary() {
  if (!updateBatch || updateBatch.started === null || updateBatch.outcomes.size < updateBatch.started) return;
  const text = summaryText([...updateBatch.outcomes.values()]);
  updateBatch = null;
  showUpdateSummary(text);
  if (text !== '') notifyDesktop(`Updates finished: ${text}`);
}

// An update-sequence-finished event: its line where the Update All summary goes.
export function onSequenceFinished(payload) {
  const text = sequenceSummaryText(payload);
  if (text === '') return;
  showUpdateSummary(text);
  notifyDesktop(`Updates finished: ${text}`);
}

// A board-update-result event: {ip, outcome, firmware_version}.
export function onUpdateResult(payload) {
  if (!payload || typeof payload.ip !== 'string' || payload.ip === '' || !OUTCOMES.includes(payload.outcome)) return;
  const { ip, outcome } = payload;
  forgetOutcome(ip);
  const timer = setTimeout(() => {
    updateOutcomes.delete(ip);
    rerender();
  }, OUTCOME_DISPLAY_MS);
  updateOutcomes.set(ip, { outcome, version: payload.firmware_version, timer });
  announce(`${ip}: ${outcomeText(outcome, payload.firmware_version)}`);
  if (singleUpdates.has(ip)) {
    notifyDesktop(`${singleUpdates.get(ip)}: ${outcomeText(outcome, payload.firmware_version)}`);
    singleUpdates.delete(ip);
  }
  if (updateBatch && updateBatch.ips.has(ip)) {
    updateBatch.outcomes.set(ip, outcome);
    maybeShowUpdateSummary();
  }
  rerender();
}

// ---------------------------------------------------------------------------
// The confirmation dialog

// `fallback()` is the control the focus goes back to when the one that opened the
// dialog is gone by the time it closes.
function openModal(title, body, confirmText, fallback) {
  updateModalTitle.textContent = title;
  updateModalBody.textContent = body;
  updateConfirmBtn.textContent = confirmText;
  // Focus the harmless choice so a stray Enter does not start an update.
  updateDialog.open({ initialFocus: updateCancelBtn, onEscape: hideUpdateModal, fallback });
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
    () => rowControl(ip),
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
    // Update All goes once fewer than two boards are left to update: the next button.
    () => updateAllBtn.parentElement.querySelector('button:not([hidden]):not(:disabled)'),
  );
}

function hideUpdateModal() {
  pendingUpdateBoard = null;
  pendingUpdateBoards = null;
  updateDialog.close();
}

export function isUpdateDialogOpen() {
  return updateDialog.isOpen();
}

// The addresses of `boards` that have one, in order.
export function addressesOf(boards) {
  return boards.map((b) => (typeof b.ip === 'string' ? b.ip : '')).filter((ip) => ip.trim() !== '');
}

// Starts the updates of `ips` all at once, as Update All does, and sums them up
// when every one started has its outcome. Resolves with whether any started.
export async function startUpdatesAtOnce(ips) {
  // Outcomes may arrive before the answer: the batch collects them from now on.
  const batch = { ips: new Set(ips), started: null, outcomes: new Map() };
  updateBatch = batch;
  hideUpdateSummary();
  ips.forEach(forgetOutcome);
  ips.forEach((ip) => singleUpdates.delete(ip));
  try {
    const started = await invoke('start_all_updates', { ips });
    showToast(`Updating ${started} board${started === 1 ? '' : 's'}…`);
    if (updateBatch === batch) {
      batch.started = typeof started === 'number' ? started : 0;
      maybeShowUpdateSummary();
    }
    return true;
  } catch (err) {
    console.error('Update All failed', err);
    showToast('Update failed');
    if (updateBatch === batch) updateBatch = null;
    return false;
  }
}

async function confirmUpdate() {
  if (pendingUpdateBoards && pendingUpdateBoards.length > 0) {
    const ips = addressesOf(pendingUpdateBoards);
    hideUpdateModal();
    await startUpdatesAtOnce(ips);
    return;
  }
  if (pendingUpdateBoard && textOr(pendingUpdateBoard.ip, '') !== '') {
    const { ip } = pendingUpdateBoard;
    const name = boardName(pendingUpdateBoard);
    hideUpdateModal();
    forgetOutcome(ip);
    singleUpdates.set(ip, name);
    try {
      await invoke('start_update', { ip });
    } catch (err) {
      console.error('Update failed', ip, err);
      showToast('Update failed');
      singleUpdates.delete(ip);
    }
  }
}

async function onUpdateAllClick() {
  try {
    const boards = await listBoards();
    const updatable = getUpdatableBoards(boards);
    if (updatable.length >= 2) showUpdateAllModal(updatable);
  } catch (err) {
    console.error('Could not list boards for Update All', err);
  }
}

// Wires the dialog and the Update All button. `rerenderTable()` renders the table
// again when an outcome is shown or expires; `boardRowControl(ip)` is the first
// control of a board's row, for the focus when the dialog closed after its Update
// button went.
export function setupUpdates({ rerenderTable, boardRowControl }) {
  rerender = rerenderTable;
  rowControl = boardRowControl;
  updateAllBtn.addEventListener('click', () => { onUpdateAllClick(); });
  updateCancelBtn.addEventListener('click', () => hideUpdateModal());
  updateConfirmBtn.addEventListener('click', () => { confirmUpdate(); });
  hideOnDismiss(updateModal, hideUpdateModal);
  updateDialog.dialog.addEventListener('click', (event) => event.stopPropagation());
  hideUpdateModal();
}
