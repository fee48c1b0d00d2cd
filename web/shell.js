// The page's side of the window shell: window.dovraShell, which the window injects
// before the page's scripts run, read once here. Every command, event subscription
// and the version query go through this module.

const shell = window.dovraShell;
if (!shell) console.error('Dovra: the window shell interface (window.dovraShell) is missing');

function method(name) {
  return shell && typeof shell[name] === 'function' ? shell[name].bind(shell) : null;
}

const shellInvoke = method('invoke');
const shellListen = method('listen');
const shellGetVersion = method('getVersion');

// Whether commands can be sent and events received: without both the page cannot run.
export function shellReady() {
  return shellInvoke !== null && shellListen !== null;
}

// Sends `command` with `args`; resolves with the answer, rejects with the shell's error text.
export function invoke(command, args) {
  if (!shellInvoke) return Promise.reject(new Error('the window shell cannot take commands'));
  return shellInvoke(command, args);
}

// The board list, asked of the back end at most once per animation frame: every
// caller in one frame (a burst of update steps, a scan's end, a dialog opening) shares
// the one answer. A list of thousands of boards costs the window and the page each time.
let frameList = null;

export function listBoards() {
  if (!frameList) {
    frameList = new Promise((resolve, reject) => {
      requestAnimationFrame(() => {
        // Callers from here on ask again: the list may have changed since.
        frameList = null;
        invoke('list_boards', {}).then(resolve, reject);
      });
    });
  }
  return frameList;
}

// Calls `handler` with the payload of every `event` from now on.
export function onEvent(event, handler) {
  if (!shellListen) return Promise.reject(new Error('the window shell sends no events'));
  return shellListen(event, (message) => handler(message ? message.payload : undefined));
}

export function appVersion() {
  if (!shellGetVersion) return Promise.reject(new Error('the window shell has no version query'));
  return shellGetVersion();
}
