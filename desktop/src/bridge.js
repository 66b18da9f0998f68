// The page bridge of kelo-desktop. The shell injects it into the top frame
// of each of its own pages before any script of the page runs, as
// `window.kelo`, which cannot be replaced:
//
//   kelo.invoke(plugin, command, args = {})  -> Promise
//     Calls the command `command` of the plugin `plugin` with `args`, a plain
//     object (camelCase keys) sent as JSON. Resolves with the command's JSON
//     result; rejects with its error object, {"kind": ..., "detail": ...}
//     ("detail" only when there is one). Whether this window may call the
//     command is decided by the application, not by the page.
//
//   kelo.listen(event, callback)
//     Calls `callback(payload, event)` for each event `event` sent to this
//     window; `payload` is the event's JSON value. Adding the same callback
//     twice for one event has no further effect.
//
//   kelo.unlisten(event, callback)
//     Stops calling `callback` for `event`.
//
//   kelo.styleNonce
//     The nonce this window's content security policy accepts on <style>
//     elements (the editor's); "" when the window has none.
//
// Calls travel through the script message handler "kelo" and carry a token
// only this script knows, so a frame of another origin that reaches the
// handler cannot call commands in this window's name.
(() => {
  "use strict";
  const token = "@KELO_BRIDGE_TOKEN@";
  const styleNonce = "@KELO_STYLE_NONCE@";
  const handler = window.webkit.messageHandlers.kelo;
  const listeners = new Map();

  function invoke(plugin, command, args = {}) {
    if (typeof plugin !== "string" || typeof command !== "string")
      return Promise.reject({ kind: "InvalidArgs", detail: "plugin and command must be strings" });
    let text;
    try {
      text = JSON.stringify({ token, plugin, command, args: JSON.stringify(args) });
    } catch (e) {
      return Promise.reject({ kind: "InvalidArgs", detail: "the arguments are not JSON" });
    }
    return handler.postMessage(text).then((reply) => {
      const answer = JSON.parse(reply);
      if (answer.ok) return answer.value;
      throw answer.value;
    });
  }

  function listen(event, callback) {
    if (typeof callback !== "function") throw new TypeError("callback must be a function");
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(callback);
  }

  function unlisten(event, callback) {
    const set = listeners.get(event);
    if (set) set.delete(callback);
  }

  // Called by the shell with the event name and the payload as JSON text.
  function deliver(event, payloadJson) {
    const set = listeners.get(event);
    if (!set) return;
    const payload = JSON.parse(payloadJson);
    for (const callback of [...set]) {
      try {
        callback(payload, event);
      } catch (e) {
        console.error(e);
      }
    }
  }

  const fixed = (value) => ({ value, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, "kelo", fixed(Object.freeze({ invoke, listen, unlisten, styleNonce })));
  Object.defineProperty(window, "__keloDeliverEvent", fixed(deliver));
})();
