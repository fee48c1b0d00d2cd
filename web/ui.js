// Small helpers every part of the page uses: building elements, text fallbacks,
// setters that skip no-op changes, the toast and dismissing a dialog.
//
// Everything shown that comes from the network is inserted as text through
// textContent and attribute setters, never parsed as HTML.

const TOAST_DURATION_MS = 1500;

export function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

export function textOr(value, fallback) {
  return typeof value === 'string' && value !== '' ? value : fallback;
}

export function boardName(board) {
  return textOr(board.hostname, textOr(board.ip, 'Unknown'));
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
let toastTimer = null;

export function showToast(message) {
  toastEl.textContent = message;
  toastEl.hidden = false;
  if (toastTimer !== null) clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toastEl.hidden = true;
    toastTimer = null;
  }, TOAST_DURATION_MS);
}

// A click on the dimmed area around a dialog, or Escape while it is open, calls `hide`.
export function hideOnDismiss(overlay, hide) {
  overlay.addEventListener('click', (event) => {
    if (event.target === overlay) hide();
  });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && !overlay.hidden) hide();
  });
}
