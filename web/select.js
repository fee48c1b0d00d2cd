// Choosing boards: the check box on each row and the one in the header for every row
// shown, the "Update selected (N)" button and its dialog, which updates the chosen
// boards all at once (as Update All does), or one or a few at a time as a rollout
// that stops starting boards after a number of failures.
//
// A board is chosen by its identity (its id, or its address when it has none), so the
// choice stays while lists come and the table is sorted or filtered, and a board that
// leaves the list leaves the choice. Of the chosen boards only those with an update on
// offer that is not running are updated, the same ones Update All would take: N counts
// them, and the dialog names the others left out.

import { invoke, listBoards } from './shell.js';
import {
  addressesOf, getUpdatableBoards, isUpdating, startUpdatesAtOnce,
} from './update.js';
import { startRollout } from './rollout.js';
import {
  boardIdentity, boardName, el, hideOnDismiss, modalDialog, setHidden, setText, showToast, textOr,
} from './ui.js';

// "N at a time": how many at most, and the number offered first.
export const AT_ONCE_RANGE = { min: 2, max: 32, initial: 4 };

const selectAllBox = document.getElementById('select-all-boards');
const updateSelectedBtn = document.getElementById('update-selected-btn');
const selectModal = document.getElementById('select-modal');
const selectDialog = modalDialog(selectModal);
const selectModalBody = document.getElementById('select-modal-body');
const selectCancelBtn = document.getElementById('select-cancel-btn');
const selectConfirmBtn = document.getElementById('select-confirm-btn');
const selectError = document.getElementById('select-error');
const wayBoxes = {
  all: document.getElementById('select-way-all'),
  one: document.getElementById('select-way-one'),
  some: document.getElementById('select-way-some'),
};
const atOnceField = document.getElementById('select-at-once');
const failuresField = document.getElementById('select-failures');
const requireDataBox = document.getElementById('select-require-data');

// The identities chosen.
const chosen = new Set();
// The records of the chosen boards in the last list.
let chosenBoards = [];
// The boards the open dialog would update, and their addresses.
let pendingBoards = null;
let pendingIps = null;
// Renders the table again, its boxes with it.
let rerender = () => {};
// The boards of the last list, and those the table shows of them (through the filter).
let lists = () => ({ all: [], shown: [] });

export function isChosen(board) {
  return chosen.size > 0 && chosen.has(boardIdentity(board));
}

// The label a row's check box gives screen readers: the board's name, and its
// address when the name is not the address.
export function chooseLabel(board) {
  const name = boardName(board);
  const ip = textOr(board.ip, '');
  return ip !== '' && ip !== name ? `Select ${name} (${ip})` : `Select ${name}`;
}

function showUpdateSelected() {
  const n = getUpdatableBoards(chosenBoards).length;
  setHidden(updateSelectedBtn, chosen.size === 0);
  if (updateSelectedBtn.disabled !== (n === 0)) updateSelectedBtn.disabled = n === 0;
  setText(updateSelectedBtn, `Update selected (${n})`);
}

// A new list: boards that left it leave the choice; the button counts the chosen
// boards with an update. Costs nothing while nothing is chosen.
export function noteBoards(all) {
  if (chosen.size > 0) {
    const present = new Set();
    chosenBoards = [];
    for (const board of all) {
      const identity = boardIdentity(board);
      if (chosen.has(identity)) {
        present.add(identity);
        chosenBoards.push(board);
      }
    }
    for (const identity of chosen) if (!present.has(identity)) chosen.delete(identity);
  } else {
    chosenBoards = [];
  }
  showUpdateSelected();
}

// The header's box for the rows shown: ticked when all of them are chosen, half when
// some are.
export function showChooseAll(shown) {
  let count = 0;
  if (chosen.size > 0) for (const board of shown) if (chosen.has(boardIdentity(board))) count += 1;
  const all = shown.length > 0 && count === shown.length;
  const some = count > 0 && !all;
  if (selectAllBox.checked !== all) selectAllBox.checked = all;
  if (selectAllBox.indeterminate !== some) selectAllBox.indeterminate = some;
  if (selectAllBox.disabled !== (shown.length === 0)) selectAllBox.disabled = shown.length === 0;
}

// A row's box changed: `board` is chosen or not, as it says.
export function choose(board, on) {
  const identity = boardIdentity(board);
  if (on) chosen.add(identity); else chosen.delete(identity);
  const { all, shown } = lists();
  noteBoards(all);
  showChooseAll(shown);
}

// The header's box: every row shown is chosen, or none of them when all were.
function chooseAllShown() {
  const { shown } = lists();
  const every = shown.length > 0 && shown.every((b) => chosen.has(boardIdentity(b)));
  for (const board of shown) {
    if (every) chosen.delete(boardIdentity(board)); else chosen.add(boardIdentity(board));
  }
  rerender();
}

// ---------------------------------------------------------------------------
// The dialog

// "2 left out: no update on offer", one line per reason, for the chosen boards not
// in `updatable`.
export function leftOutText(picked, updatable) {
  const taken = new Set(updatable);
  const others = picked.filter((b) => !taken.has(b));
  const running = others.filter(isUpdating).length;
  return [
    [others.length - running, 'no update on offer'],
    [running, 'updating already'],
  ].filter(([n]) => n > 0).map(([n, why]) => `${n} left out: ${why}`).join('\n');
}

function showError(text) {
  selectError.textContent = text;
  selectError.hidden = text === '';
}

// The fields follow the way chosen: the number at a time only for several at a
// time, and no failures to stop after when all start at once.
function showWay() {
  const way = chosenWay();
  atOnceField.disabled = way !== 'some';
  failuresField.disabled = way === 'all';
  requireDataBox.disabled = way === 'all';
}

function chosenWay() {
  return Object.keys(wayBoxes).find((way) => wayBoxes[way].checked) ?? 'one';
}

// The field's value when it is a whole number from `min` to `max`, else null.
function wholeNumber(field, min, max) {
  const text = field.value.trim();
  if (!/^\d+$/.test(text)) return null;
  const n = Number(text);
  return n >= min && n <= max ? n : null;
}

function showSelectModal(boards, picked) {
  pendingBoards = boards;
  pendingIps = [...new Set(addressesOf(boards))];
  const lines = boards.map((b) => `• ${boardName(b)} (${textOr(b.ip, '')}) — ${textOr(b.update_label, '')}`);
  const leftOut = leftOutText(picked, boards);
  selectModalBody.textContent = `Update ${boards.length} board${boards.length === 1 ? '' : 's'}?\n\n${lines.join('\n')}`
    + `${leftOut ? `\n\n${leftOut}` : ''}\n\n`
    + 'Each board will be offline for approximately 30 seconds. One or several at a time start the next board '
    + 'as each one ends, and start no more after the failures set below.';
  wayBoxes.one.checked = true;
  atOnceField.value = String(AT_ONCE_RANGE.initial);
  failuresField.max = String(pendingIps.length);
  failuresField.value = '1';
  // Boards that were receiving data can show they still do once updated.
  requireDataBox.checked = boards.some((b) => b.receiving_data === true);
  showWay();
  showError('');
  selectConfirmBtn.disabled = false;
  // Focus the harmless choice so a stray Enter does not start an update.
  selectDialog.open({ initialFocus: selectCancelBtn, onEscape: hideSelectModal, fallback: () => updateSelectedBtn });
}

function hideSelectModal() {
  pendingBoards = null;
  pendingIps = null;
  selectDialog.close();
}

export function isSelectDialogOpen() {
  return selectDialog.isOpen();
}

// Reads the list again, as Update All does, so the dialog names what is offered now.
async function onUpdateSelectedClick() {
  let boards;
  try {
    boards = await listBoards();
  } catch (err) {
    console.error('Could not list boards for the selected updates', err);
    return;
  }
  const picked = (Array.isArray(boards) ? boards : []).filter((b) => b && typeof b === 'object' && isChosen(b));
  const updatable = getUpdatableBoards(picked);
  if (updatable.length === 0) {
    showToast('None of the selected boards has an update');
    return;
  }
  showSelectModal(updatable, picked);
}

// The choice has done its work once the updates started.
function forgetChoice() {
  chosen.clear();
  rerender();
}

// All at once goes as Update All does: the dialog closes first and a refusal is a
// toast. A rollout's refusal ("A rollout is running") shows in the dialog, which
// stays open with the settings as they were.
async function confirm() {
  const ips = pendingIps;
  const boards = pendingBoards;
  if (!ips || ips.length === 0 || selectConfirmBtn.disabled) return;
  const way = chosenWay();
  if (way === 'all') {
    hideSelectModal();
    if (await startUpdatesAtOnce(ips)) forgetChoice();
    return;
  }
  const atOnce = way === 'one' ? 1 : wholeNumber(atOnceField, AT_ONCE_RANGE.min, AT_ONCE_RANGE.max);
  if (atOnce === null) {
    showError(`Boards at a time must be a whole number from ${AT_ONCE_RANGE.min} to ${AT_ONCE_RANGE.max}.`);
    atOnceField.focus();
    return;
  }
  const maxFailures = wholeNumber(failuresField, 1, ips.length);
  if (maxFailures === null) {
    showError(`Failures to stop after must be a whole number from 1 to ${ips.length}.`);
    failuresField.focus();
    return;
  }
  showError('');
  selectConfirmBtn.disabled = true;
  const refused = await startRollout(ips,
    { at_once: atOnce, max_failures: maxFailures, require_data: requireDataBox.checked }, boards);
  const stillOpen = pendingIps === ips;
  selectConfirmBtn.disabled = false;
  if (refused !== null) {
    if (stillOpen) showError(refused);
    return;
  }
  if (stillOpen) hideSelectModal();
  forgetChoice();
}

// Wires the header's box, the button and the dialog. `rerenderTable()` renders the
// table again; `shownBoards()` answers {all, shown}: the last list and its rows shown.
export function setupSelect({ rerenderTable, shownBoards }) {
  rerender = rerenderTable;
  lists = shownBoards;
  selectAllBox.addEventListener('change', () => chooseAllShown());
  updateSelectedBtn.addEventListener('click', () => { onUpdateSelectedClick(); });
  selectCancelBtn.addEventListener('click', () => hideSelectModal());
  selectConfirmBtn.addEventListener('click', () => { confirm(); });
  for (const box of Object.values(wayBoxes)) box.addEventListener('change', () => showWay());
  hideOnDismiss(selectModal, hideSelectModal);
  selectDialog.dialog.addEventListener('click', (event) => event.stopPropagation());
  hideSelectModal();
}

// A row's check box, unticked; the table ticks it for a chosen board.
export function chooseBox(board) {
  const box = el('input', 'row-select');
  box.type = 'checkbox';
  box.setAttribute('aria-label', chooseLabel(board));
  return box;
}
