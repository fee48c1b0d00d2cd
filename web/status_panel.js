// The "Why is my board missing?" panel: what each way of finding boards can do on
// this computer. Opened by its link, and once on its own when the table stays empty
// after start-up.

import { invoke } from './shell.js';
import { el, hideOnDismiss, modalDialog, textOr } from './ui.js';
import { isAddBoardOpen, showAddBoardModal } from './add_board.js';

// How long the table may stay empty after start-up before the page explains why.
const EMPTY_HINT_MS = 30000;
const STATUS_INTRO = 'What each way of finding boards can do on this computer:';
const STATUS_EMPTY_INTRO = 'No boards have been found yet. What each way of finding boards can do on this computer:';

const statusLink = document.getElementById('status-link');
const statusModal = document.getElementById('status-modal');
const statusDialog = modalDialog(statusModal);
const statusIntro = document.getElementById('status-intro');
const statusList = document.getElementById('status-list');
const statusAddBtn = document.getElementById('status-add-btn');
const statusCloseBtn = document.getElementById('status-close-btn');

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
  if (isAddBoardOpen()) return;
  statusIntro.textContent = 'Checking…';
  statusList.replaceChildren();
  statusDialog.open({ initialFocus: statusCloseBtn, onEscape: hideStatusPanel, fallback: () => statusLink });
  try {
    const statuses = await invoke('discovery_status', {});
    statusIntro.textContent = becauseEmpty ? STATUS_EMPTY_INTRO : STATUS_INTRO;
    renderStatusList(statuses);
  } catch (err) {
    statusIntro.textContent = `Could not check discovery: ${typeof err === 'string' ? err : 'no answer'}`;
  }
}

function hideStatusPanel() {
  statusDialog.close();
}

// Once, after start-up: shows the panel if `wanted()` still says so then (the table
// stayed empty all along, no other dialog open) and neither it nor the Add board
// dialog is open.
export function scheduleEmptyHint(wanted) {
  setTimeout(() => {
    if (!wanted() || isAddBoardOpen() || statusDialog.isOpen()) return;
    showStatusPanel(true);
  }, EMPTY_HINT_MS);
}

export function setupStatusPanel() {
  statusLink.addEventListener('click', (event) => {
    event.preventDefault();
    showStatusPanel(false);
  });
  // Straight on to adding the board: the panel gives way to the dialog.
  statusAddBtn.addEventListener('click', () => {
    hideStatusPanel();
    showAddBoardModal();
  });
  statusCloseBtn.addEventListener('click', () => hideStatusPanel());
  hideOnDismiss(statusModal, hideStatusPanel);
}
