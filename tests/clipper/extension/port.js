// One native-messaging port per page, as a clipper tab keeps it: the test
// drives `ask` through WebDriver and reads the replies.
"use strict";

let port = null;
const replies = [];
const waiting = [];
let disconnected = null;

function open() {
  port = chrome.runtime.connectNative("app.kelo.clipper");
  port.onMessage.addListener((message) => {
    const next = waiting.shift();
    if (next) next(message);
    else replies.push(message);
  });
  port.onDisconnect.addListener(() => {
    disconnected = chrome.runtime.lastError ? chrome.runtime.lastError.message : "disconnected";
    document.getElementById("state").textContent = "disconnected";
    for (const w of waiting.splice(0)) w({ disconnected });
  });
  document.getElementById("state").textContent = "open";
}

// The next reply, or {timed_out: true} after `ms`, or {disconnected} when
// the host ended.
function ask(message, ms) {
  if (!port) open();
  if (disconnected !== null) return Promise.resolve({ disconnected });
  port.postMessage({ ...message, extension_id: chrome.runtime.id });
  if (replies.length) return Promise.resolve(replies.shift());
  return new Promise((resolve) => {
    const entry = (m) => { clearTimeout(timer); resolve(m); };
    const timer = setTimeout(() => {
      const i = waiting.indexOf(entry);
      if (i >= 0) waiting.splice(i, 1);
      resolve({ timed_out: true });
    }, ms);
    waiting.push(entry);
  });
}

window.keloClipperTest = { ask };
