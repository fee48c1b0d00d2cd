// Rollouts: the chosen boards updated a few at a time, the back end starting the next
// as each one ends and starting no more once as many failed as allowed. This module
// starts them (and again for the boards that failed), shows the line above the table
// with the counts while one runs and what it came to once it ends, and cancels one.
//
// The line is no live region of its own: its counts change with every board, and a
// screen reader saying each change would drown everything else. The start, a cancel
// and the end are said through the page's one live region instead.

import { invoke } from './shell.js';
import { entryFor } from './inventory.js';
import { announce, boardName, setHidden, setText, showToast, textOr } from './ui.js';
import { forgetOutcomes, notifyDesktop } from './update.js';

// How many failed boards the finished line names; the rest are counted.
const NAMED_FAILURES = 10;

const OUTCOME_WORDS = {
  'not-back': 'did not come back',
  unchanged: 'unchanged',
  'start-failed': 'could not start',
  'no-data': 'no data after update',
  'not-listed': 'left the list',
};

const lineEl = document.getElementById('rollout-line');
const textEl = document.getElementById('rollout-text');
const cancelBtn = document.getElementById('rollout-cancel-btn');
const retryBtn = document.getElementById('rollout-retry-btn');
const dismissBtn = document.getElementById('rollout-dismiss-btn');
const historyBtn = document.getElementById('history-btn');

// ip -> what the line calls a board started from this page.
const names = new Map();
// {at_once, max_failures, require_data} of the rollout this page started last; a
// retry uses them. Null while this page started none (it may have been reloaded
// while one ran): then the failed boards are named but not offered again.
let settings = null;
// The rollout the line is about: {id, finished, failed: [ip…]}, or null.
let shown = null;

const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;
const count = (value) => (Number.isSafeInteger(value) && value > 0 ? value : 0);
const address = (value) => (typeof value === 'string' ? value.trim().slice(0, 253) : '');

// What the line calls a board: its label, else its host name, else its address.
export function rolloutName(board) {
  const entry = typeof board.id === 'string' && board.id !== '' ? entryFor(board.id) : undefined;
  return textOr(entry ? entry.label : '', boardName(board));
}

export function outcomeWords(outcome) {
  return Object.prototype.hasOwnProperty.call(OUTCOME_WORDS, outcome) ? OUTCOME_WORDS[outcome] : 'failed';
}

// "Rollout: 12 updated · 1 failed · 4 running · 30 waiting".
export function progressText(payload) {
  const p = payload && typeof payload === 'object' ? payload : {};
  return `Rollout: ${count(p.updated)} updated · ${count(p.failed)} failed · ${count(p.running)} running · `
    + `${count(p.waiting)} waiting`;
}

// The failed boards of a finished payload, as {ip, outcome}, those without an address left out.
function failures(payload) {
  return (Array.isArray(payload.failed) ? payload.failed : [])
    .filter((f) => f && typeof f === 'object' && address(f.ip) !== '')
    .map((f) => ({ ip: address(f.ip), outcome: f.outcome }));
}

// "Rollout finished: 40 updated · 2 failed: rack-3-a (did not come back), 198.51.100.14
// (no data after update)"; "cancelled" when it was, "stopped" when it ran out of
// failures allowed, with the boards it did not start counted. `nameOf(ip)` names a board.
export function finishedText(payload, nameOf = (ip) => ip) {
  const p = payload && typeof payload === 'object' ? payload : {};
  const failed = failures(p);
  const notStarted = Array.isArray(p.not_started) ? p.not_started.filter((ip) => address(ip) !== '').length : 0;
  let head = 'Rollout finished';
  if (p.cancelled === true) head = 'Rollout cancelled';
  else if (notStarted > 0) head = 'Rollout stopped';
  const parts = [`${count(p.updated)} updated`];
  if (failed.length > 0) {
    const named = failed.slice(0, NAMED_FAILURES).map((f) => `${nameOf(f.ip)} (${outcomeWords(f.outcome)})`);
    if (failed.length > NAMED_FAILURES) named.push(`${failed.length - NAMED_FAILURES} more`);
    parts.push(`${failed.length} failed: ${named.join(', ')}`);
  }
  if (notStarted > 0) parts.push(`${notStarted} not started`);
  return `${head}: ${parts.join(' · ')}`;
}

function nameOf(ip) {
  return names.get(ip) ?? ip;
}

function showLine(text, finished) {
  setText(textEl, text);
  setHidden(cancelBtn, finished);
  setHidden(dismissBtn, !finished);
  const retry = finished && settings !== null ? shown.failed.length : 0;
  setHidden(retryBtn, retry === 0);
  setText(retryBtn, `Retry failed (${retry})`);
  setHidden(lineEl, false);
}

// Starts a rollout of `ips` with `wanted` = {at_once, max_failures, require_data};
// `boards` are their records, to name them on the line. Resolves with null once it
// runs, or with the back end's refusal in words.
export async function startRollout(ips, wanted, boards = []) {
  for (const board of boards) {
    if (typeof board.ip === 'string' && board.ip !== '') names.set(board.ip, rolloutName(board));
  }
  const args = {
    ips, at_once: wanted.at_once, max_failures: wanted.max_failures, require_data: wanted.require_data === true,
  };
  let started;
  try {
    started = await invoke('start_update_rollout', args);
  } catch (err) {
    console.error('The rollout did not start', err);
    return typeof err === 'string' && err !== '' ? err : 'The rollout did not start';
  }
  settings = { at_once: args.at_once, max_failures: args.max_failures, require_data: args.require_data };
  forgetOutcomes(ips);
  const n = Number.isSafeInteger(started) ? started : ips.length;
  // Its first counts may have come before this answer; until they do, all wait.
  if (!shown || shown.finished) {
    shown = { id: null, finished: false, failed: [] };
    showLine(progressText({ waiting: n }), false);
  }
  cancelBtn.disabled = false;
  announce(`Rollout started: ${plural(n, 'board')}, ${args.at_once === 1 ? 'one' : args.at_once} at a time`);
  return null;
}

// An update-rollout-progress event: {rollout, updated, failed, running, waiting}.
export function onRolloutProgress(payload) {
  if (!payload || typeof payload !== 'object' || !Number.isSafeInteger(payload.rollout)) return;
  // Counts that come after the end of the same rollout change nothing.
  if (shown && shown.finished && shown.id === payload.rollout) return;
  if (shown && !shown.finished && shown.id === null) {
    shown.id = payload.rollout;  // the one this page just started
  } else if (!shown || shown.id !== payload.rollout) {
    shown = { id: payload.rollout, finished: false, failed: [] };
    cancelBtn.disabled = false;
  }
  showLine(progressText(payload), false);
}

// An update-rollout-finished event: {rollout, updated, failed: [{ip, outcome}], not_started, cancelled}.
export function onRolloutFinished(payload) {
  if (!payload || typeof payload !== 'object' || !Number.isSafeInteger(payload.rollout)) return;
  const hadFocus = lineEl.contains(document.activeElement);
  shown = { id: payload.rollout, finished: true, failed: [...new Set(failures(payload).map((f) => f.ip))] };
  const text = finishedText(payload, nameOf);
  showLine(text, true);
  // The Cancel button that had the focus is gone: the line's next control takes it.
  if (hadFocus && cancelBtn.hidden) (retryBtn.hidden ? dismissBtn : retryBtn).focus();
  announce(text);
  notifyDesktop(text);
}

async function cancelRollout() {
  cancelBtn.disabled = true;
  try {
    const left = await invoke('cancel_update_rollout', {});
    const n = Number.isSafeInteger(left) ? left : 0;
    showToast(`${plural(n, 'board')} will not be started`);
  } catch (err) {
    console.error('Could not cancel the rollout', err);
    cancelBtn.disabled = false;
    showToast(typeof err === 'string' && err !== '' ? err : 'Could not cancel the rollout');
  }
}

// The boards that failed, again, with the settings they ran with; no more failures
// allowed than there are boards.
async function retryFailed() {
  if (!shown || !shown.finished || settings === null || shown.failed.length === 0) return;
  const ips = shown.failed;
  retryBtn.disabled = true;
  const refused = await startRollout(ips, { ...settings, max_failures: Math.min(settings.max_failures, ips.length) });
  retryBtn.disabled = false;
  if (refused !== null) {
    showToast(`Could not retry: ${refused}`);
  } else if (retryBtn.hidden && (document.activeElement === retryBtn || document.activeElement === document.body)) {
    cancelBtn.focus();  // the line now shows the new rollout, with its Cancel
  }
}

function dismiss() {
  const hadFocus = lineEl.contains(document.activeElement);
  setHidden(lineEl, true);
  if (hadFocus) historyBtn.focus();
}

export function setupRollouts() {
  cancelBtn.addEventListener('click', () => { cancelRollout(); });
  retryBtn.addEventListener('click', () => { retryFailed(); });
  dismissBtn.addEventListener('click', () => dismiss());
}
