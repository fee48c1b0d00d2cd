// The update history: every firmware update the back end recorded (get_update_history),
// newest first, for all boards (the toolbar's History button) or for one (the clock
// button in its row), in a dialog, from which the back end exports it as CSV.

import { invoke } from './shell.js';
import {
  SVG_NS, boardName, el, hideOnDismiss, lineIcon, modalDialog, showToast, textOr,
} from './ui.js';

const OUTCOMES = {
  updated: 'Updated',
  unchanged: 'Unchanged',
  'not-back': 'Did not come back',
  'start-failed': 'Could not start',
  'no-data': 'No data after update',
  'not-listed': 'Left the list',
};

// Longest text kept of a member, so a broken answer cannot make the dialog slow.
const TEXT_MAX = 253;

const historyBtn = document.getElementById('history-btn');
const historyModal = document.getElementById('history-modal');
const historyDialog = modalDialog(historyModal);
const historyTitle = document.getElementById('history-title');
const historyStatus = document.getElementById('history-status');
const historyDamaged = document.getElementById('history-damaged');
const historyTableWrap = document.getElementById('history-table-wrap');
const historyBody = document.getElementById('history-body');
const historyExportBtn = document.getElementById('history-export-btn');
const historyCloseBtn = document.getElementById('history-close-btn');

// Counts the openings, so an answer for an earlier one is not shown in a later one.
let opening = 0;
// The board whose history is shown (null: every board's), for the export.
let shownBoard = null;

const text = (value) => (typeof value === 'string' ? value.slice(0, TEXT_MAX) : '');
const unixTime = (value) => (Number.isSafeInteger(value) && value > 0 ? value : null);

// An entry as the dialog uses it: every member of the right type, or null for
// something that is no entry.
export function readHistoryEntry(value) {
  if (!value || typeof value !== 'object') return null;
  return {
    time_unix: unixTime(value.time_unix),
    id: text(value.id),
    ip: text(value.ip),
    name: text(value.name),
    from_version: text(value.from_version),
    to_version: typeof value.to_version === 'string' ? text(value.to_version) : null,
    outcome: text(value.outcome),
    seconds: typeof value.seconds === 'number' && Number.isFinite(value.seconds) && value.seconds >= 0
      ? value.seconds : null,
    rollout: unixTime(value.rollout),
  };
}

export function historyOutcomeText(outcome) {
  if (Object.prototype.hasOwnProperty.call(OUTCOMES, outcome)) return OUTCOMES[outcome];
  return textOr(outcome, 'Unknown');
}

// 45 -> "45 s", 125 -> "2 min 5 s", 3720 -> "1 h 2 min"; null -> "—".
export function durationText(seconds) {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds < 0) return '—';
  const s = Math.round(seconds);
  if (s < 60) return `${s} s`;
  if (s < 3600) return s % 60 === 0 ? `${Math.floor(s / 60)} min` : `${Math.floor(s / 60)} min ${s % 60} s`;
  const minutes = Math.floor((s % 3600) / 60);
  return minutes === 0 ? `${Math.floor(s / 3600)} h` : `${Math.floor(s / 3600)} h ${minutes} min`;
}

const timeFormat = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' });

// In the computer's time zone and the reader's way of writing dates.
function localTime(unix) {
  return unix === null ? '—' : timeFormat.format(new Date(unix * 1000));
}

function boardText(entry) {
  return entry.name !== '' && entry.name !== entry.ip ? `${entry.name} (${entry.ip})` : textOr(entry.ip, '—');
}

function versionsText(entry) {
  return `${textOr(entry.from_version, '?')} → ${textOr(entry.to_version, '?')}`;
}

function renderEntry(entry) {
  const tr = el('tr');
  tr.append(
    el('td', 'history-time', localTime(entry.time_unix)),
    el('td', 'history-board', boardText(entry)),
    el('td', 'history-versions', versionsText(entry)),
    el('td', `history-outcome outcome-${Object.prototype.hasOwnProperty.call(OUTCOMES, entry.outcome)
      ? entry.outcome : 'other'}`, historyOutcomeText(entry.outcome)),
    el('td', 'history-duration', durationText(entry.seconds)),
  );
  return tr;
}

function showStatus(message) {
  historyStatus.textContent = message;
  historyStatus.hidden = message === '';
}

function showEntries(entries, damaged, board) {
  shownBoard = board;
  historyBody.replaceChildren(...entries.map(renderEntry));
  historyTableWrap.hidden = entries.length === 0;
  historyExportBtn.disabled = entries.length === 0;
  historyDamaged.textContent = `${damaged} damaged line${damaged === 1 ? '' : 's'} skipped`;
  historyDamaged.hidden = damaged === 0;
  if (entries.length > 0) showStatus('');
  else showStatus(board ? 'No update of this board is recorded.' : 'No update is recorded yet.');
}

// Opens the dialog on the history of `board` (a record of the list), or of every
// board when null; `fallback()` is the control the focus goes to when the one that
// opened it is gone when it closes.
export async function openHistory(board = null, fallback = () => historyBtn) {
  opening += 1;
  const mine = opening;
  historyTitle.textContent = board ? `Update History: ${boardName(board)}` : 'Update History';
  showEntries([], 0, board);
  showStatus('Loading…');
  historyDialog.open({ initialFocus: historyCloseBtn, onEscape: closeHistory, fallback });
  try {
    const answer = await invoke('get_update_history', board ? { id: board.id } : {});
    if (mine !== opening) return;
    const entries = (Array.isArray(answer?.entries) ? answer.entries : []).map(readHistoryEntry).filter(Boolean);
    const damaged = Number.isSafeInteger(answer?.damaged) && answer.damaged > 0 ? answer.damaged : 0;
    showEntries(entries, damaged, board);
  } catch (err) {
    if (mine !== opening) return;
    console.error('Could not read the update history', err);
    showStatus(`Could not read the history: ${typeof err === 'string' && err !== '' ? err : 'no answer'}`);
  }
}

function closeHistory() {
  opening += 1;
  historyDialog.close();
}

export function isHistoryOpen() {
  return historyDialog.isOpen();
}

// The back end asks where to save, and answers the path, or null when cancelled.
async function exportCsv() {
  try {
    const path = await invoke('export_update_history', shownBoard ? { id: shownBoard.id } : {});
    if (typeof path === 'string') showToast(`Exported the history to ${path.split('/').pop()}`);
  } catch (err) {
    console.error('Could not export the history', err);
    showToast('Export failed');
  }
}

function clockIcon() {
  const svg = lineIcon('history-icon');
  const face = document.createElementNS(SVG_NS, 'circle');
  face.setAttribute('cx', '8');
  face.setAttribute('cy', '8');
  face.setAttribute('r', '6.3');
  const hands = document.createElementNS(SVG_NS, 'path');
  hands.setAttribute('d', 'M8 4.3V8l2.6 1.6');
  svg.append(face, hands);
  return svg;
}

// The button in a board's row that opens its history; none for a board without an
// id, which the history cannot name.
export function historyButton(board) {
  if (typeof board.id !== 'string' || board.id === '') return null;
  const button = el('button', 'btn-history');
  button.type = 'button';
  button.title = 'Update history';
  button.setAttribute('aria-label', `Update history of ${boardName(board)}`);
  button.appendChild(clockIcon());
  return button;
}

// Wires the toolbar's button and the dialog. A row's button is found in `body` (the
// table's), its board by `boardOfElement(node)`, and `controlInRow(id, selector)`
// takes the focus back to a row rendered again.
export function setupHistory({ body, boardOfElement, controlInRow }) {
  historyBtn.addEventListener('click', () => { openHistory(); });
  body.addEventListener('click', (event) => {
    const target = event.target instanceof Element ? event.target.closest('.btn-history') : null;
    const board = target ? boardOfElement(target) : null;
    if (!board) return;
    event.preventDefault();
    openHistory(board, () => controlInRow(board.id, '.btn-history'));
  });
  historyExportBtn.addEventListener('click', () => { exportCsv(); });
  historyCloseBtn.addEventListener('click', () => closeHistory());
  hideOnDismiss(historyModal, closeHistory);
}
