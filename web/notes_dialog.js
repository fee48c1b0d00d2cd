// The dialog for a board's note and tags: the note as free text (line breaks kept),
// the tags typed separated by commas or spaces. Saved with the board's label as it
// is then; what the back end refuses is shown in the dialog, the text kept.

import { entryFor, saveNotes } from './inventory.js';
import { announce, hideOnDismiss, modalDialog } from './ui.js';

const notesModal = document.getElementById('notes-modal');
const notesDialog = modalDialog(notesModal);
const notesForm = document.getElementById('notes-form');
const notesBoard = document.getElementById('notes-board');
const notesNote = document.getElementById('notes-note');
const notesTags = document.getElementById('notes-tags');
const notesError = document.getElementById('notes-error');
const notesCancelBtn = document.getElementById('notes-cancel-btn');
const notesSaveBtn = document.getElementById('notes-save-btn');

// The board whose note is open: {id, name}, or null.
let open = null;

// "rack-3, stage  left,,x" -> ["rack-3", "stage", "left", "x"].
export function parseTags(text) {
  return String(text ?? '').split(/[\s,]+/).filter((tag) => tag !== '');
}

function showError(text) {
  notesError.textContent = text;
  notesError.hidden = text === '';
}

// Opens the dialog on the board with `id`, called `name`; `fallback()` is the
// control the focus goes to when the one that opened it is gone when it closes.
export function openNotesDialog(id, name, fallback = () => null) {
  const entry = entryFor(id);
  open = { id, name };
  notesBoard.textContent = name;
  notesNote.value = entry ? entry.note : '';
  notesTags.value = entry ? entry.tags.join(' ') : '';
  showError('');
  notesSaveBtn.disabled = false;
  notesDialog.open({ initialFocus: notesNote, onEscape: closeNotesDialog, fallback });
}

export function closeNotesDialog() {
  open = null;
  notesDialog.close();
}

async function submit(event) {
  event.preventDefault();
  if (!open || notesSaveBtn.disabled) return;
  const board = open;
  const entry = entryFor(board.id);
  notesSaveBtn.disabled = true;
  showError('');
  try {
    await saveNotes(board.id, {
      label: entry ? entry.label : '', note: notesNote.value, tags: parseTags(notesTags.value),
    });
    if (open !== board) return;
    closeNotesDialog();
    announce(`Note and tags of ${board.name} saved`);
  } catch (err) {
    if (open === board) showError(typeof err === 'string' && err !== '' ? err : 'The note could not be saved');
  } finally {
    notesSaveBtn.disabled = false;
  }
}

export function setupNotesDialog() {
  notesForm.addEventListener('submit', (event) => { submit(event); });
  notesCancelBtn.addEventListener('click', () => closeNotesDialog());
  hideOnDismiss(notesModal, closeNotesDialog);
}
