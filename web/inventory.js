// The inventory: what the back end remembers of every board that ever answered, by
// its id (labels, tags, notes, last address and firmware, when it was last seen),
// and whether it is listed now. Read once at start (get_inventory) and kept up to
// date by inventory-changed; a table row joins its entry by the board's id.
//
// An entry that changes is replaced by a new object, never changed in place, so the
// rows shown compare entries by identity.

import { invoke, onEvent } from './shell.js';

// id -> entry.
const entries = new Map();
// The entries not listed, most recently seen first, worked out again when asked for
// after a change.
let missingList = null;
let missingTotal = 0;
const listeners = [];
// Changes that came while the first read was out: applied over its answer.
let pendingChanges = [];
let loaded = false;

const text = (value, max) => (typeof value === 'string' ? value.slice(0, max) : '');
const seconds = (value) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

// An entry as the page keeps it: every member of the right type whatever came, or
// null for something that is no entry. Texts are cut at lengths the back end never
// exceeds, so a broken answer cannot make a row or the filter slow.
export function readEntry(value) {
  if (!value || typeof value !== 'object' || typeof value.id !== 'string' || value.id === '') return null;
  return {
    id: value.id.slice(0, 128),
    ip: text(value.ip, 253),
    hostname: text(value.hostname, 253),
    board_type: text(value.board_type, 128),
    firmware_version: text(value.firmware_version, 128),
    first_seen_unix: seconds(value.first_seen_unix),
    last_seen_unix: seconds(value.last_seen_unix),
    label: text(value.label, 64),
    note: text(value.note, 1000),
    tags: Array.isArray(value.tags) ? value.tags.filter((t) => typeof t === 'string' && t !== '').slice(0, 8)
      .map((t) => t.slice(0, 24)) : [],
    listed: value.listed !== false,
  };
}

function notify() {
  missingList = null;
  missingTotal = 0;
  for (const entry of entries.values()) if (!entry.listed) missingTotal += 1;
  for (const listener of listeners) listener();
}

function applyChange(payload) {
  const change = payload && typeof payload === 'object' ? payload : {};
  for (const value of Array.isArray(change.entries) ? change.entries : []) {
    const entry = readEntry(value);
    if (entry) entries.set(entry.id, entry);
  }
  for (const id of Array.isArray(change.removed) ? change.removed : []) {
    if (typeof id === 'string') entries.delete(id);
  }
}

// The entry of the board with `id`, or undefined.
export function entryFor(id) {
  return typeof id === 'string' ? entries.get(id) : undefined;
}

// The entries of boards not listed, most recently seen first.
export function missingEntries() {
  if (missingList === null) {
    missingList = [];
    for (const entry of entries.values()) if (!entry.listed) missingList.push(entry);
    missingList.sort((a, b) => b.last_seen_unix - a.last_seen_unix || (a.id < b.id ? -1 : 1));
  }
  return missingList;
}

export function missingCount() {
  return missingTotal;
}

// Calls `listener()` after every change to the inventory.
export function onInventoryChange(listener) {
  listeners.push(listener);
}

// An inventory-changed event: {entries: [entry…], removed: [id…]}.
export function inventoryChanged(payload) {
  if (!loaded) {
    pendingChanges.push(payload);
    return;
  }
  applyChange(payload);
  notify();
}

// Sets the label, note and tags of the board with `id`; resolves with the entry
// the back end keeps then, rejects with its error text.
export async function saveNotes(id, { label, note, tags }) {
  const answer = await invoke('set_board_notes', { id, label, note, tags });
  const entry = readEntry(answer);
  if (entry) {
    entries.set(entry.id, entry);
    notify();
  }
  return entry;
}

// Forgets the board with `id`: its entry goes, with its label, tags and note.
export async function forgetBoard(id) {
  await invoke('forget_board', { id });
  if (entries.delete(id)) notify();
}

// Reads the inventory and follows its changes from now on.
export async function loadInventory() {
  await onEvent('inventory-changed', inventoryChanged);
  let answer = [];
  try {
    answer = await invoke('get_inventory', {});
  } catch (err) {
    console.error('Could not read the inventory', err);
  }
  for (const value of Array.isArray(answer) ? answer : []) {
    const entry = readEntry(value);
    if (entry) entries.set(entry.id, entry);
  }
  loaded = true;
  const changes = pendingChanges;
  pendingChanges = [];
  changes.forEach(applyChange);
  notify();
}
