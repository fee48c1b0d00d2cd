// The Add board dialog: a board that discovery does not find (behind a router, on
// another VLAN, over a VPN) is added by its address or host name.

import { invoke } from './shell.js';
import { boardName, hideOnDismiss, modalDialog, showToast } from './ui.js';

const addBoardBtn = document.getElementById('add-board-btn');
const addBoardModal = document.getElementById('add-board-modal');
const addBoardDialog = modalDialog(addBoardModal);
const addBoardForm = document.getElementById('add-board-form');
const addBoardAddress = document.getElementById('add-board-address');
const addBoardError = document.getElementById('add-board-error');
const addBoardCancelBtn = document.getElementById('add-board-cancel-btn');
const addBoardConfirmBtn = document.getElementById('add-board-confirm-btn');

// Asks for the board list again, after a board was added.
let refreshBoards = () => Promise.resolve();

function showAddBoardError(text) {
  addBoardError.textContent = text;
  addBoardError.hidden = text === '';
}

export function showAddBoardModal() {
  addBoardAddress.value = '';
  showAddBoardError('');
  addBoardConfirmBtn.disabled = false;
  addBoardConfirmBtn.textContent = 'Add';
  addBoardDialog.open({ initialFocus: addBoardAddress, onEscape: hideAddBoardModal, fallback: () => addBoardBtn });
}

function hideAddBoardModal() {
  addBoardDialog.close();
}

export function isAddBoardOpen() {
  return addBoardDialog.isOpen();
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

// `refresh()` asks for the board list again.
export function setupAddBoard({ refresh }) {
  refreshBoards = refresh;
  addBoardBtn.addEventListener('click', () => showAddBoardModal());
  addBoardCancelBtn.addEventListener('click', () => hideAddBoardModal());
  addBoardForm.addEventListener('submit', (event) => { submitAddBoard(event); });
  hideOnDismiss(addBoardModal, hideAddBoardModal);
}
