// The window shell's script interface, injected into the page before its own
// scripts run. The native side substitutes the two @…@ placeholders with string
// literals. Calls go out through the script message handler; answers and events
// come back through dovraShell's hidden deliver function, called by the shell.
(function () {
  'use strict';
  if (window.dovraShell) return;

  const HANDLER = @HANDLER@;
  const VERSION = @VERSION@;
  const pending = new Map();    // call id -> {resolve, reject}
  const listeners = new Map();  // event name -> Set of callbacks
  let nextId = 1;

  function post(message) {
    const handlers = window.webkit && window.webkit.messageHandlers;
    const handler = handlers && handlers[HANDLER];
    if (!handler) throw new Error('the window shell is not reachable');
    handler.postMessage(message);
  }

  function invoke(command, args) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      try {
        post({ id, cmd: String(command), args: args === undefined ? {} : args });
      } catch (error) {
        pending.delete(id);
        reject(String(error && error.message ? error.message : error));
      }
    });
  }

  function listen(event, callback) {
    if (typeof callback !== 'function') {
      return Promise.reject('listen needs a callback function');
    }
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    // A wrapper per call, so listening twice with one callback gives two listeners.
    const entry = (payload) => callback({ event: name, payload });
    listeners.get(name).add(entry);
    return Promise.resolve(() => {
      const set = listeners.get(name);
      if (set) set.delete(entry);
    });
  }

  function getVersion() {
    return Promise.resolve(VERSION);
  }

  // Called by the native side only. `text` is JSON text passed as a string literal.
  function deliver(kind, key, ok, text) {
    let value;
    try {
      value = JSON.parse(text);
    } catch (error) {
      console.error('dovraShell: unreadable message from the shell', error);
      return;
    }
    if (kind === 'answer') {
      const call = pending.get(key);
      if (!call) return;
      pending.delete(key);
      if (ok) call.resolve(value);
      else call.reject(value);
    } else if (kind === 'event') {
      const set = listeners.get(key);
      if (!set) return;
      for (const entry of Array.from(set)) {
        try {
          entry(value);
        } catch (error) {
          console.error('dovraShell: listener of ' + key + ' failed', error);
        }
      }
    }
  }

  const shell = { invoke, listen, getVersion };
  Object.defineProperty(shell, '__deliver', { value: deliver });
  Object.defineProperty(window, 'dovraShell', {
    value: Object.freeze(shell),
    writable: false,
    configurable: false,
    enumerable: true,
  });
})();
