// Exporting the boards shown, as CSV or JSON: the back end asks where to write the
// file and writes it; the page sends the ids of the rows shown, in their order.

import { invoke } from './shell.js';
import { showToast } from './ui.js';

const exportCsvBtn = document.getElementById('export-csv-btn');
const exportJsonBtn = document.getElementById('export-json-btn');

// The boards the table shows (through the filter), the ones an export writes.
let exportable = [];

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

export function setupExport() {
  exportCsvBtn.addEventListener('click', () => { exportShownBoards('csv'); });
  exportJsonBtn.addEventListener('click', () => { exportShownBoards('json'); });
}
