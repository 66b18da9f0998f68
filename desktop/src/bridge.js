// The page bridge of kelo-desktop. The shell injects it into the top frame
// of each of its own pages (and of nothing else) before any script of the
// page runs, as `window.kelo`, which cannot be replaced:
//
//   kelo.invoke(plugin, command, args = {})  -> Promise
//     Calls the command `command` of the plugin `plugin` with `args`, a plain
//     object (camelCase keys) sent as JSON. Resolves with the command's JSON
//     result; rejects with its error object, {"kind": ..., "detail": ...}
//     ("detail" only when there is one). Whether this window may call the
//     command is decided by the application, not by the page. Arguments
//     that cannot be sent (no JSON form, a lone surrogate in a text, a
//     request over the shell's size bound) reject with kind "InvalidArgs"
//     and a detail naming the cause.
//
//   kelo.listen(event, callback)
//     Calls `callback(payload, event)` for each event `event` sent to this
//     window; `payload` is the event's JSON value. Adding the same callback
//     twice for one event has no further effect.
//
//   kelo.unlisten(event, callback)
//     Stops calling `callback` for `event`.
//
//   kelo.onFlush(callback)
//     Calls `callback()` when the shell asks the page to store what it holds
//     before the window or the program goes (a close by the window manager,
//     a signal, the end of the session). The shell waits for the promises the
//     callbacks return, within a bound of its own, before the window goes.
//     Adding the same callback twice has no further effect.
//
//   kelo.offFlush(callback)
//     Stops calling `callback` for a flush.
//
//   kelo.styleNonce
//     The nonce this window's content security policy accepts on <style>
//     elements (the editor's); "" when the window has none.
//
//   kelo.onHandOver(callback)
//     Calls `callback()` when the shell is about to replace this page with a
//     fresh one in a new web process (at a lock), so nothing the page held
//     stays in memory; a text it returns becomes the next page's
//     `kelo.handedOver`. The text passes through the shell and is kept while
//     the vault is locked: positions and ids only, never a note's text.
//     One callback; a second replaces the first.
//
//   kelo.handedOver
//     What the page this one replaced handed over, or null.
//
// Calls do not reach the shell from here: they go as DOM events to the
// relay (bridge_relay.js), which runs in a script world of its own, out of
// the page's reach, and stamps each call with the security origin of the
// frame it came from. The shell takes the origin from that stamp alone. A
// call also carries a token only this script knows.
(() => {
  "use strict";
  const token = "@KELO_BRIDGE_TOKEN@";
  const styleNonce = "@KELO_STYLE_NONCE@";
  const handedOver = @KELO_HANDED_OVER@;
  const listeners = new Map();
  const pending = new Map();
  let nextId = 1;

  // Half of a surrogate pair, as an editor can hold mid-edit, is written by
  // JSON.stringify as a \ud800-\udfff escape, which no UTF-8 reader takes;
  // its only other \u escapes are \u0000-\u001f. A backslash of the text
  // itself comes out doubled, so an escape starts only after an even run of
  // backslashes. One scan of the written text, not a walk over every value.
  function holdsLoneSurrogate(json) {
    for (let at = json.indexOf("\\ud"); at !== -1; at = json.indexOf("\\ud", at + 3)) {
      let before = 0;
      while (before < at && json.charCodeAt(at - 1 - before) === 0x5c) before++;
      if (before % 2 === 0) return true;
    }
    return false;
  }

  // A call is its header line, {token, plugin, command} as JSON (which has no
  // raw newline), then the arguments' JSON text, written once: nothing on the
  // way to the shell escapes it again.
  function invoke(plugin, command, args = {}) {
    if (typeof plugin !== "string" || typeof command !== "string")
      return Promise.reject({ kind: "InvalidArgs", detail: "plugin and command must be strings" });
    let json;
    try {
      json = JSON.stringify(args);
    } catch (e) {
      return Promise.reject({
        kind: "InvalidArgs",
        detail: "the arguments cannot be written as JSON (" + String((e && e.message) || e) + ")",
      });
    }
    // A function, a symbol or undefined has no JSON form at all.
    if (typeof json !== "string")
      return Promise.reject({ kind: "InvalidArgs", detail: "the arguments cannot be written as JSON (" + typeof args + ")" });
    if (holdsLoneSurrogate(json))
      return Promise.reject({ kind: "InvalidArgs", detail: "the arguments hold a lone surrogate (half of a character)" });
    const call = JSON.stringify({ token, plugin, command }) + "\n" + json;
    const id = nextId++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      window.dispatchEvent(new CustomEvent("kelo-bridge-call", { detail: id + "\n" + call }));
    });
  }

  // From the relay: "r<id>:<answer JSON>" or "e<id>:<why the shell refused>".
  window.addEventListener("kelo-bridge-reply", (e) => {
    const detail = e.detail;
    if (typeof detail !== "string") return;
    const colon = detail.indexOf(":");
    if (colon < 2) return;
    const id = Number(detail.slice(1, colon));
    const waiting = pending.get(id);
    if (!waiting) return;
    pending.delete(id);
    const body = detail.slice(colon + 1);
    if (detail[0] !== "r") {
      waiting.reject(new Error(body));
      return;
    }
    const answer = JSON.parse(body);
    if (answer.ok) waiting.resolve(answer.value);
    else waiting.reject(answer.value);
  });

  function listen(event, callback) {
    if (typeof callback !== "function") throw new TypeError("callback must be a function");
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(callback);
  }

  function unlisten(event, callback) {
    const set = listeners.get(event);
    if (set) set.delete(callback);
  }

  // Events from the shell come through the relay: {event, payload} with the
  // payload as JSON text.
  window.addEventListener("kelo-bridge-event", (e) => {
    if (typeof e.detail !== "string") return;
    const { event, payload } = JSON.parse(e.detail);
    const set = listeners.get(event);
    if (!set) return;
    const value = JSON.parse(payload);
    for (const callback of [...set]) {
      try {
        callback(value, event);
      } catch (err) {
        console.error(err);
      }
    }
  });

  // A flush the relay asks for: every callback has settled before the
  // answer, carrying the relay's id, goes back.
  const flushers = new Set();
  window.addEventListener("kelo-bridge-flush", (e) => {
    const id = e.detail;
    if (typeof id !== "string") return;
    const waits = [...flushers].map((callback) => {
      try {
        return callback();
      } catch (err) {
        console.error(err);
        return undefined;
      }
    });
    Promise.allSettled(waits).then(() => window.dispatchEvent(new CustomEvent("kelo-bridge-flushed", { detail: id })));
  });

  function onFlush(callback) {
    if (typeof callback !== "function") throw new TypeError("callback must be a function");
    flushers.add(callback);
  }

  function offFlush(callback) {
    flushers.delete(callback);
  }

  // The relay asks for the hand-over and reads the answer in the same turn.
  let handOver = null;
  window.addEventListener("kelo-bridge-hand-over", () => {
    let text = null;
    try {
      text = handOver ? handOver() : null;
    } catch (err) {
      console.error(err);
    }
    if (typeof text === "string") window.dispatchEvent(new CustomEvent("kelo-bridge-handed-over", { detail: text }));
  });

  function onHandOver(callback) {
    if (typeof callback !== "function") throw new TypeError("callback must be a function");
    handOver = callback;
  }

  const fixed = (value) => ({ value, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, "kelo", fixed(Object.freeze({ invoke, listen, unlisten, onFlush, offFlush, styleNonce, onHandOver, handedOver })));
})();
