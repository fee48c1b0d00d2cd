// Small helpers every part of the page uses: building elements, text fallbacks,
// setters that skip no-op changes, the toast, the live region that screen readers
// follow, and dialogs: holding the keyboard focus in them and dismissing them.
//
// Everything shown that comes from the network is inserted as text through
// textContent and attribute setters, never parsed as HTML.

const TOAST_DURATION_MS = 1500;
// How long the live region stays empty before it takes a new text.
const ANNOUNCE_DELAY_MS = 100;

export function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

export const SVG_NS = 'http://www.w3.org/2000/svg';

// A 16 px line icon that screen readers skip, drawn in the text colour; the caller
// adds its shapes.
export function lineIcon(className) {
  const svg = document.createElementNS(SVG_NS, 'svg');
  const attributes = {
    class: className, width: '16', height: '16', viewBox: '0 0 16 16', fill: 'none', stroke: 'currentColor',
    'stroke-width': '1.4', 'aria-hidden': 'true', focusable: 'false',
  };
  for (const [name, value] of Object.entries(attributes)) svg.setAttribute(name, value);
  return svg;
}

export function textOr(value, fallback) {
  return typeof value === 'string' && value !== '' ? value : fallback;
}

export function boardName(board) {
  return textOr(board.hostname, textOr(board.ip, 'Unknown'));
}

// Who a board is across lists: its id, or its address for a record without one. The
// choice of boards and the table's rows both follow a board by it.
export function boardIdentity(board) {
  return typeof board.id === 'string' && board.id !== '' ? `id:${board.id}` : `ip:${textOr(board.ip, '')}`;
}

// Setters that leave the document alone when nothing changes, so that a list equal
// to the one shown costs no work in the page at all.
export function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

export function setHidden(node, hidden) {
  if (node.hidden !== hidden) node.hidden = hidden;
}

const toastEl = document.getElementById('toast');
const announcerEl = document.getElementById('announcer');
let toastTimer = null;
let announceTimer = null;
let announcing = [];

// The page's one polite live region: what a screen reader says of the status as it
// changes (the scan, the count line, how updates ended, toasts). Texts that come
// within a moment of each other are said together, each once; the region is emptied
// first and filled a moment later, so a text said again is heard again.
export function announce(message) {
  if (typeof message !== 'string' || message.trim() === '') return;
  if (!announcing.includes(message)) announcing.push(message);
  if (announceTimer !== null) return;
  announcerEl.replaceChildren();
  announceTimer = setTimeout(() => {
    announceTimer = null;
    const texts = announcing;
    announcing = [];
    announcerEl.replaceChildren(...texts.map((text) => el('p', null, text)));
  }, ANNOUNCE_DELAY_MS);
}

export function showToast(message) {
  toastEl.textContent = message;
  toastEl.hidden = false;
  announce(message);
  if (toastTimer !== null) clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toastEl.hidden = true;
    toastTimer = null;
  }, TOAST_DURATION_MS);
}

// A click on the dimmed area around a dialog calls `hide` (Escape is trapFocus's).
export function hideOnDismiss(overlay, hide) {
  overlay.addEventListener('click', (event) => {
    if (event.target === overlay) hide();
  });
}

// ---------------------------------------------------------------------------
// Keyboard

const FOCUSABLE = 'a[href], button, input, select, textarea, [tabindex]';

function canTakeFocus(node) {
  return node instanceof HTMLElement && node.isConnected && !node.disabled && !node.inert
    && node.getAttribute('tabindex') !== '-1' && node.checkVisibility();
}

// A radio of a group with another one checked: Tab passes it by (the arrow keys
// move within the group), so it is neither the first nor the last stop of a ring.
function passedByTab(node) {
  if (!(node instanceof HTMLInputElement) || node.type !== 'radio' || node.checked || node.name === '') return false;
  return [...document.querySelectorAll(`input[type="radio"][name="${CSS.escape(node.name)}"]`)]
    .some((radio) => radio.checked);
}

function focusablesIn(container) {
  return [...container.querySelectorAll(FOCUSABLE)].filter((node) => canTakeFocus(node) && !passedByTab(node));
}

// The dialogs whose focus is held, the one opened last at the end: keys go to it.
const traps = [];

function onTrapKey(event) {
  const trap = traps[traps.length - 1];
  if (!trap || event.defaultPrevented) return;
  if (event.key === 'Escape') {
    event.preventDefault();
    trap.onEscape();
    return;
  }
  if (event.key !== 'Tab' || event.altKey || event.ctrlKey || event.metaKey) return;
  const controls = focusablesIn(trap.dialog);
  if (controls.length === 0) {
    event.preventDefault();
    return;
  }
  const first = controls[0];
  const last = controls[controls.length - 1];
  const at = document.activeElement;
  const inside = at instanceof Node && trap.dialog.contains(at);
  if (!inside || (event.shiftKey && at === first) || (!event.shiftKey && at === last)) {
    event.preventDefault();
    (event.shiftKey ? last : first).focus();
  }
}

// Focus that lands outside the dialog on top (a click on the page behind it, a
// control that went away) is taken back into it.
function onTrapFocusIn(event) {
  const trap = traps[traps.length - 1];
  if (!trap || trap.dialog.contains(event.target)) return;
  const controls = focusablesIn(trap.dialog);
  if (controls.length > 0) controls[0].focus();
}

document.addEventListener('keydown', onTrapKey);
document.addEventListener('focusin', onTrapFocusIn);

// Holds the keyboard focus inside `dialog` while it is open: the focus moves to
// `initialFocus` (or the dialog's first control), Tab and Shift+Tab go round its
// controls, and Escape calls `onEscape`. The function returned lets go again (once;
// later calls do nothing) and gives the focus back to the control that had it when
// the dialog opened, or, when that one is gone, hidden or disabled by then, to the
// control `fallback()` returns.
export function trapFocus(dialog, { onEscape = () => {}, initialFocus = null, fallback = () => null } = {}) {
  const opener = document.activeElement;
  const trap = { dialog, onEscape };
  traps.push(trap);
  const target = initialFocus && canTakeFocus(initialFocus) ? initialFocus : focusablesIn(dialog)[0];
  if (target) target.focus();
  let released = false;
  return function release() {
    if (released) return;
    released = true;
    const i = traps.indexOf(trap);
    if (i >= 0) traps.splice(i, 1);
    // Only the dialog on top hands the focus back: one below it keeps it.
    if (traps.length > 0) return;
    if (opener instanceof HTMLElement && opener !== document.body && canTakeFocus(opener)) {
      opener.focus();
      return;
    }
    const other = fallback();
    if (other instanceof HTMLElement && canTakeFocus(other)) other.focus();
    else if (document.activeElement instanceof HTMLElement && dialog.contains(document.activeElement)) {
      document.activeElement.blur();
    }
  };
}

// One dialog on its overlay. open(options) shows it and holds the keyboard focus in
// it (trapFocus's options); close() hides it and gives the focus back. Either may be
// called whether the dialog is open or not.
export function modalDialog(overlay) {
  const dialog = overlay.querySelector('.modal-dialog');
  let release = null;
  return {
    dialog,
    isOpen: () => !overlay.hidden,
    open(options) {
      overlay.hidden = false;
      if (release) release();
      release = trapFocus(dialog, options);
    },
    close() {
      overlay.hidden = true;
      const held = release;
      release = null;
      if (held) held();
    },
  };
}

// Space acts on links as Enter does (buttons take both already).
document.addEventListener('keydown', (event) => {
  if (event.key !== ' ' || event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey) return;
  const link = event.target instanceof Element ? event.target.closest('a[href]') : null;
  if (!link) return;
  event.preventDefault();
  link.click();
});
