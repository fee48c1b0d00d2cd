// The Preferences dialog: when the desktop is told about boards going missing,
// coming back or appearing (the back end sends those notifications; the page only
// keeps the settings, get_alert_settings and set_alert_settings).

import { invoke } from './shell.js';
import { hideOnDismiss, modalDialog } from './ui.js';

// The settings' members and their boxes, in the order the dialog shows them.
const SETTINGS = ['missing', 'back', 'new_board', 'labelled_only'];

const preferencesBtn = document.getElementById('preferences-btn');
const preferencesModal = document.getElementById('preferences-modal');
const preferencesDialog = modalDialog(preferencesModal);
const preferencesForm = document.getElementById('preferences-form');
const preferencesError = document.getElementById('preferences-error');
const preferencesCancelBtn = document.getElementById('preferences-cancel-btn');
const preferencesSaveBtn = document.getElementById('preferences-save-btn');
const boxes = Object.fromEntries(SETTINGS.map((name) => [name, document.getElementById(`alert-${name.replace('_', '-')}`)]));

// Counts the openings, so an answer for an earlier one is not shown in a later one.
let opening = 0;

function showError(text) {
  preferencesError.textContent = text;
  preferencesError.hidden = text === '';
}

function setBoxes(settings, disabled) {
  for (const name of SETTINGS) {
    boxes[name].checked = settings[name] === true;
    boxes[name].disabled = disabled;
  }
  preferencesSaveBtn.disabled = disabled;
}

async function openPreferences() {
  opening += 1;
  const mine = opening;
  showError('');
  setBoxes({}, true);
  preferencesDialog.open({ initialFocus: preferencesCancelBtn, onEscape: closePreferences, fallback: () => preferencesBtn });
  try {
    const settings = await invoke('get_alert_settings', {});
    if (mine !== opening || !preferencesDialog.isOpen()) return;
    setBoxes(settings && typeof settings === 'object' ? settings : {}, false);
    boxes[SETTINGS[0]].focus();
  } catch (err) {
    if (mine !== opening) return;
    showError(`Could not read the settings: ${typeof err === 'string' ? err : 'no answer'}`);
  }
}

function closePreferences() {
  opening += 1;
  preferencesDialog.close();
}

async function save(event) {
  event.preventDefault();
  if (preferencesSaveBtn.disabled) return;
  const mine = opening;
  const settings = Object.fromEntries(SETTINGS.map((name) => [name, boxes[name].checked]));
  preferencesSaveBtn.disabled = true;
  showError('');
  try {
    await invoke('set_alert_settings', settings);
    if (mine === opening) closePreferences();
  } catch (err) {
    if (mine === opening) showError(`Could not save the settings: ${typeof err === 'string' ? err : 'no answer'}`);
  } finally {
    if (mine === opening) preferencesSaveBtn.disabled = false;
  }
}

export function setupPreferences() {
  preferencesBtn.addEventListener('click', () => { openPreferences(); });
  preferencesCancelBtn.addEventListener('click', () => closePreferences());
  preferencesForm.addEventListener('submit', (event) => { save(event); });
  hideOnDismiss(preferencesModal, closePreferences);
}
