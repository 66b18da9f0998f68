// The bridge's relay: runs in the script world "kelo-bridge", apart from the
// page's scripts, in every frame of the application's own pages. Only this
// world holds the script message handler "kelo", so no page script posts to
// the shell directly. For each call a page script hands over (a
// "kelo-bridge-call" DOM event on its own window), the relay adds the
// security origin of its frame and whether the frame is the top-level one;
// a page cannot change what this world reads. The shell delivers events
// through `__keloDeliver`, which passes them on to the application's own
// top-level document only, and asks that document for a flush through
// `__keloFlush` and for what it hands to the page replacing it through
// `__keloHandOver`.
(() => {
  "use strict";
  const pageOrigin = "@KELO_PAGE_ORIGIN@";
  // The shell's bound on one message, in bytes. A string has at least as many
  // UTF-8 bytes as UTF-16 units, so one over it in units is over it in bytes
  // and never reaches the shell (which checks the bytes again).
  const maxMessageBytes = Number("@KELO_MAX_MESSAGE_BYTES@");
  const handler = window.webkit.messageHandlers.kelo;
  const post = (name, detail) => window.dispatchEvent(new CustomEvent(name, { detail }));
  // A reply goes to the page as "r<id>:<the shell's answer as JSON text>",
  // a refusal as "e<id>:<its message>": the answer, which may be a note of
  // megabytes, is handed on as it came rather than written as JSON again.
  const reply = (id, text) => post("kelo-bridge-reply", "r" + id + ":" + text);
  const refusal = (id, text) => post("kelo-bridge-reply", "e" + id + ":" + text);

  // A call comes as "<id>\n<the page's call text>". The message to the shell
  // is this world's own line, {origin, top} as JSON, then the call as it
  // came: the shell reads the stamp from the first line only, and this world
  // writes that line, always, so no text of the page can stand in for it.
  window.addEventListener("kelo-bridge-call", (e) => {
    const detail = e.detail;
    if (typeof detail !== "string") return;
    const newline = detail.indexOf("\n");
    if (newline < 1 || newline > 16) return;
    const id = Number(detail.slice(0, newline));
    if (!Number.isSafeInteger(id) || String(id) !== detail.slice(0, newline)) return;
    const message = JSON.stringify({ origin: self.origin, top: window === window.top }) + "\n" + detail.slice(newline + 1);
    if (message.length > maxMessageBytes) {
      const refused = { kind: "InvalidArgs", detail: "the request is over " + maxMessageBytes + " bytes" };
      reply(id, JSON.stringify({ ok: false, value: refused }));
      return;
    }
    // The shell answers as a marked error message (it holds no JavaScript
    // context across a call); anything unmarked is a real refusal.
    const replyMark = "kelo-reply:";
    handler.postMessage(message).then(
      (value) => (typeof value === "string" ? reply(id, value) : refusal(id, String(value))),
      (error) => {
        const text = String((error && error.message) || error);
        if (text.startsWith(replyMark)) reply(id, text.slice(replyMark.length));
        else refusal(id, text);
      });
  });

  // The shell asks the page to store what it holds and waits for the
  // promise: the page's world answers a "kelo-bridge-flush" carrying an id
  // with a "kelo-bridge-flushed" carrying the same one.
  let flushes = 0;
  window.__keloFlush = () => {
    if (self.origin !== pageOrigin || window !== window.top) return Promise.resolve(false);
    const id = String(++flushes);
    return new Promise((resolve) => {
      const answered = (e) => {
        if (e.detail !== id) return;
        window.removeEventListener("kelo-bridge-flushed", answered);
        resolve(true);
      };
      window.addEventListener("kelo-bridge-flushed", answered);
      post("kelo-bridge-flush", id);
    });
  };

  // The page world answers a "kelo-bridge-hand-over" with a
  // "kelo-bridge-handed-over" in the same turn; null when it has nothing.
  window.__keloHandOver = () => {
    if (self.origin !== pageOrigin || window !== window.top) return null;
    let text = null;
    const take = (e) => {
      if (typeof e.detail === "string") text = e.detail;
    };
    window.addEventListener("kelo-bridge-handed-over", take);
    try {
      post("kelo-bridge-hand-over", null);
    } finally {
      window.removeEventListener("kelo-bridge-handed-over", take);
    }
    return text;
  };

  window.__keloDeliver = (event, payload) => {
    if (self.origin !== pageOrigin || window !== window.top) return;
    post("kelo-bridge-event", JSON.stringify({ event, payload }));
  };
})();
