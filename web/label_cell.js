// The label column: a board's label (or its host name, greyed, while it has none),
// its tags as chips and the button for its note, and editing the label in place.
//
// Enter on the label (or a click) or F2 anywhere in the row opens the editor in the
// cell; Enter saves, Escape gives up. One label is edited at a time. The editor is
// one element that the table keeps in the row while it is open, whatever lists come,
// so neither the text typed nor the focus is lost to a new list; a failed save shows
// the back end's words under it and keeps the text for a correction.

import { entryFor, saveNotes } from './inventory.js';
import { openNotesDialog } from './notes_dialog.js';
import { SVG_NS, announce, boardName, el, lineIcon } from './ui.js';

const LABEL_MAX = 64;

// The label being edited: {id, name, td, input, error, saving}, or null.
let editor = null;
// Renders the table again (its rows ask this module for their label cells).
let rerender = () => {};
// The control matching a selector in the row of the board with an id, the row
// rendered and scrolled to when needed.
let rowControl = () => null;

function noteIcon() {
  const svg = lineIcon('note-icon');
  const path = document.createElementNS(SVG_NS, 'path');
  // A sheet with a folded corner and two lines of writing.
  path.setAttribute('d', 'M3 1.7h6.5L13 5.2v9.1H3z M9.5 1.7v3.5H13 M5.5 8.5h5 M5.5 11.3h5');
  path.setAttribute('stroke-linejoin', 'round');
  svg.appendChild(path);
  return svg;
}

// The tags as chips, read out as "Tags: a, b".
export function tagChips(tags) {
  const chips = el('span', 'tag-chips');
  chips.appendChild(el('span', 'visually-hidden', 'Tags: '));
  tags.forEach((tag, i) => {
    chips.appendChild(el('span', 'tag-chip', tag));
    if (i < tags.length - 1) chips.appendChild(el('span', 'visually-hidden', ', '));
  });
  return chips;
}

function noteButton(board, entry) {
  const name = boardName(board);
  const note = entry ? entry.note : '';
  const button = el('button', `btn-note${note !== '' ? ' has-note' : ''}`);
  button.type = 'button';
  button.dataset.notesId = board.id;
  button.setAttribute('aria-label', `Note and tags of ${name}`);
  button.title = note !== '' ? note.slice(0, 300) : 'Note and tags';
  button.appendChild(noteIcon());
  return button;
}

// The label cell of `board`, whose inventory entry is `entry` (or none).
export function renderLabelCell(board, entry) {
  if (editor && editor.id === board.id) return editor.td;
  const td = el('td', 'label-cell');
  td.setAttribute('role', 'cell');
  const name = boardName(board);
  const label = entry ? entry.label : '';
  if (typeof board.id !== 'string' || board.id === '') {
    // Without an id the back end keeps nothing for the board: nothing to edit.
    td.appendChild(el('span', 'label-text unlabelled', name));
    return td;
  }
  const line = el('div', 'label-line');
  const button = el('button', `label-edit${label === '' ? ' unlabelled' : ''}`, label === '' ? name : label);
  button.type = 'button';
  button.dataset.labelId = board.id;
  // The name begins with the text shown, as speech input users say it.
  button.setAttribute('aria-label', label === '' ? `${name} (no label): edit label` : `${label}: edit label`);
  button.title = label === '' ? 'Add a label (Enter or F2)' : `${label} (Enter or F2 to edit)`;
  line.append(button, noteButton(board, entry));
  td.appendChild(line);
  if (entry && entry.tags.length > 0) td.appendChild(tagChips(entry.tags));
  return td;
}

// What the row shows beyond its record and entry: whether its label is being edited.
export function labelEditKey(board) {
  return editor && editor.id === board.id ? '|editing' : '';
}

export function isEditingLabel() {
  return editor !== null;
}

function showEditorError(text) {
  editor.error.textContent = text;
  editor.error.hidden = text === '';
  if (text === '') editor.input.removeAttribute('aria-invalid');
  else editor.input.setAttribute('aria-invalid', 'true');
}

// Opens the editor on the label of `board` (a board of the list with an id).
export function startEditing(board) {
  if (typeof board.id !== 'string' || board.id === '') return;
  if (editor && editor.id === board.id) {
    editor.input.focus();
    return;
  }
  editor = null;
  const entry = entryFor(board.id);
  const name = boardName(board);
  const td = el('td', 'label-cell editing');
  td.setAttribute('role', 'cell');
  const input = el('input', 'label-input');
  input.type = 'text';
  input.maxLength = LABEL_MAX;
  input.value = entry ? entry.label : '';
  input.placeholder = name;
  input.autocomplete = 'off';
  input.spellcheck = false;
  input.setAttribute('aria-label', `Label of ${name}`);
  const error = el('div', 'label-error');
  error.id = `label-error-${board.id.replace(/[^A-Za-z0-9_-]/g, '_')}`;
  error.hidden = true;
  input.setAttribute('aria-describedby', error.id);
  td.append(input, error);
  editor = { id: board.id, name, td, input, error, saving: false };
  rerender();
  input.focus();
  input.select();
}

// Closes the editor; the focus goes to the label of its board.
function stopEditing() {
  if (!editor) return;
  const { id } = editor;
  const hadFocus = editor.td.contains(document.activeElement);
  editor = null;
  rerender();
  if (hadFocus) {
    const button = rowControl(id, '.label-edit');
    if (button) button.focus({ preventScroll: true });
  }
}

async function saveLabel() {
  if (!editor || editor.saving) return;
  const mine = editor;
  const entry = entryFor(mine.id);
  mine.saving = true;
  mine.input.readOnly = true;
  mine.td.setAttribute('aria-busy', 'true');
  showEditorError('');
  try {
    await saveNotes(mine.id, {
      label: mine.input.value, note: entry ? entry.note : '', tags: entry ? entry.tags : [],
    });
    if (editor !== mine) return;
    stopEditing();
    announce(`Label of ${mine.name} saved`);
  } catch (err) {
    if (editor !== mine) return;
    const text = typeof err === 'string' && err !== '' ? err : 'The label could not be saved';
    showEditorError(text);
    announce(`Label not saved: ${text}`);
  } finally {
    mine.saving = false;
    mine.input.readOnly = false;
    mine.td.removeAttribute('aria-busy');
  }
}

function onEditorKey(event) {
  if (!editor || event.target !== editor.input) return;
  if (event.key === 'Enter') {
    event.preventDefault();
    saveLabel();
  } else if (event.key === 'Escape') {
    event.preventDefault();
    stopEditing();
  }
}

// Wires the column on the table's body. `rerenderTable()` renders the table again;
// `boardOfElement(node)` is the board of the row holding `node` (or null);
// `controlInRow(id, selector)` is that control of a board's row, rendered when needed.
export function setupLabels({ body, rerenderTable, boardOfElement, controlInRow }) {
  rerender = rerenderTable;
  rowControl = controlInRow;
  body.addEventListener('keydown', (event) => {
    if (editor && event.target === editor.input) {
      onEditorKey(event);
      return;
    }
    if (event.key !== 'F2' || event.altKey || event.ctrlKey || event.metaKey) return;
    const board = boardOfElement(event.target);
    if (!board) return;
    event.preventDefault();
    startEditing(board);
  });
  body.addEventListener('click', (event) => {
    const target = event.target instanceof Element ? event.target : null;
    const edit = target && target.closest('.label-edit');
    if (edit) {
      const board = boardOfElement(edit);
      if (board) startEditing(board);
      return;
    }
    const notes = target && target.closest('.btn-note');
    if (notes) {
      const board = boardOfElement(notes);
      // A saved note renders the cell again: the focus goes back to its new button.
      if (board) openNotesDialog(board.id, boardName(board), () => rowControl(board.id, '.btn-note'));
    }
  });
}
