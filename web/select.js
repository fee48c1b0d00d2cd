// Choosing boards: the check box on each row and the one in the header for every row
// shown, the "Update selected (N)" button and its dialog, which updates the chosen
// boards all at once (as Update All does) or one at a time.
//
// A board is chosen by its identity (its id, or its address when it has none), so the
// choice stays while lists come and the table is sorted or filtered, and a board that
// leaves the list leaves the choice. Of the chosen boards only those with an update on
// offer that is not running are updated, the same ones Update All would take: N counts
// them, and the dialog names the others left out.

import { invoke } from './shell.js';
import {
  addressesOf, getUpdatableBoards, startUpdatesAtOnce, startUpdatesInTurn,
} from './update.js';
import {
  boardIdentity, boardName, el, hideOnDismiss, modalDialog, setHidden, setText, showToast, textOr,
} from './ui.js';

const selectAllBox = document.getElementById('select-all-boards');
const updateSelectedBtn = document.getElementById('update-selected-btn');
const selectModal = document.getElementById('select-modal');
const selectDialog = modalDialog(selectModal);
const selectModalBody = document.getElementById('select-modal-body');
const selectCancelBtn = document.getElementById('select-cancel-btn');
const selectAtOnceBtn = document.getElementById('select-at-once-btn');
const selectInTurnBtn = document.getElementById('select-in-turn-btn');

// The identities chosen.
const chosen = new Set();
// The records of the chosen boards in the last list.
let chosenBoards = [];
// The addresses the open dialog would update.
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

function showSelectModal(boards, leftOut) {
  pendingIps = [...new Set(addressesOf(boards))];
  const lines = boards.map((b) => `• ${boardName(b)} (${textOr(b.ip, '')}) — ${textOr(b.update_label, '')}`);
  const skipped = leftOut > 0
    ? `\n\n${leftOut} other selected board${leftOut === 1 ? ' has' : 's have'} no update to install and ${leftOut === 1 ? 'is' : 'are'} left out.`
    : '';
  selectModalBody.textContent = `Update ${boards.length} board${boards.length === 1 ? '' : 's'}?\n\n${lines.join('\n')}${skipped}\n\n`
    + 'Each board will be offline for approximately 30 seconds. All at once updates them in parallel; '
    + 'one at a time updates them in turn and stops at the first that does not come back updated.';
  // Focus the harmless choice so a stray Enter does not start an update.
  selectDialog.open({ initialFocus: selectCancelBtn, onEscape: hideSelectModal, fallback: () => updateSelectedBtn });
}

function hideSelectModal() {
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
    boards = await invoke('list_boards', {});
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
  showSelectModal(updatable, picked.length - updatable.length);
}

async function confirm(start) {
  const ips = pendingIps;
  hideSelectModal();
  if (!ips || ips.length === 0) return;
  if (await start(ips)) {
    // The choice has done its work.
    chosen.clear();
    rerender();
  }
}

// Wires the header's box, the button and the dialog. `rerenderTable()` renders the
// table again; `shownBoards()` answers {all, shown}: the last list and its rows shown.
export function setupSelect({ rerenderTable, shownBoards }) {
  rerender = rerenderTable;
  lists = shownBoards;
  selectAllBox.addEventListener('change', () => chooseAllShown());
  updateSelectedBtn.addEventListener('click', () => { onUpdateSelectedClick(); });
  selectCancelBtn.addEventListener('click', () => hideSelectModal());
  selectAtOnceBtn.addEventListener('click', () => { confirm(startUpdatesAtOnce); });
  selectInTurnBtn.addEventListener('click', () => { confirm(startUpdatesInTurn); });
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
