// Quorvane Dovra page: wires the parts together and subscribes to the back end's
// events. Each part lives in its own module (see README.md in this folder).

import { onEvent, shellReady } from './shell.js';
import {
  boardRowControl, everListedBoards, refreshBoards, rerenderBoards, scanStateChanged, setFilter, setupTable, showBoards,
} from './table.js';
import {
  isUpdateDialogOpen, onSequenceFinished, onUpdateResult, setupUpdates,
} from './update.js';
import { isSelectDialogOpen } from './select.js';
import { onRolloutFinished, onRolloutProgress, setupRollouts } from './rollout.js';
import { isHistoryOpen } from './history.js';
import { setupFilter } from './filter.js';
import { setupExport } from './export.js';
import { setupAddBoard } from './add_board.js';
import { scheduleEmptyHint, setupStatusPanel } from './status_panel.js';
import { setupFooter } from './footer.js';
import { loadInventory } from './inventory.js';
import { setMissingFilter, setupMissing } from './missing.js';
import { setupNotesDialog } from './notes_dialog.js';
import { setupPreferences } from './preferences.js';

async function start() {
  if (!shellReady()) {
    console.error('Dovra: cannot start without the window shell\'s invoke and listen');
    return;
  }

  setupTable();
  // The hint is for a table that never filled, shown over no other dialog.
  scheduleEmptyHint(() => !everListedBoards() && !isUpdateDialogOpen() && !isSelectDialogOpen() && !isHistoryOpen());
  setupFooter();

  await onEvent('boards-updated', (payload) => showBoards(Array.isArray(payload) ? payload : []));
  await onEvent('scan-state', scanStateChanged);
  await onEvent('board-update-progress', () => { refreshBoards().catch(() => {}); });
  await onEvent('board-update-result', onUpdateResult);
  await onEvent('update-sequence-finished', onSequenceFinished);
  await onEvent('update-rollout-progress', onRolloutProgress);
  await onEvent('update-rollout-finished', onRolloutFinished);
  // Labels, tags and notes: rows show them as soon as they come, without holding up
  // the first list.
  loadInventory().catch((err) => console.error('Could not follow the inventory', err));

  try {
    await refreshBoards();
  } catch (err) {
    console.error('Could not list boards', err);
  }
}

// The dialogs open without the shell too; what they send then fails.
setupUpdates({ rerenderTable: rerenderBoards, boardRowControl });
setupRollouts();
setupFilter({
  setFilter(text) {
    setFilter(text);
    setMissingFilter(text);
  },
});
setupMissing({ showTable: rerenderBoards, refresh: refreshBoards });
setupNotesDialog();
setupPreferences();
setupExport();
setupAddBoard({ refresh: refreshBoards });
setupStatusPanel();
start().catch((err) => console.error('Dovra: start-up failed', err));
