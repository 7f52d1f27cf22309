// Paxlet's content script: relays the page library's messages between the
// page (window.postMessage on this window only) and the background script
// (one runtime port per frame, opened on the first message). It decides
// nothing: which pages may use Paxlet is settled by the background script
// from what the browser says about this frame.
(() => {
  "use strict";
  const api = globalThis.browser ?? globalThis.chrome;
  const FROM_PAGE = "paxlet-page";
  const TO_PAGE = "paxlet-extension";
  // Answers go to this window alone; its own origin is the target unless it
  // is opaque, where only "*" can name it (it is still this window only).
  const target = window.location.origin !== "null" ? window.location.origin : "*";
  let port = null;
  const pending = new Set();

  function toPage(message) {
    window.postMessage(Object.assign({ channel: TO_PAGE }, message), target);
  }

  function connect() {
    port = api.runtime.connect({ name: "paxlet-page" });
    port.onMessage.addListener((message) => {
      if (message && message.type === "answer") pending.delete(message.id);
      toPage(message);
    });
    port.onDisconnect.addListener(() => {
      // The background script went away (extension reloaded or stopped):
      // what was in flight fails, the next call connects again.
      port = null;
      for (const id of pending) {
        toPage({ type: "answer", id, error: { code: "HOST_DISCONNECTED", message: "Paxlet: the extension restarted" } });
      }
      pending.clear();
    });
  }

  window.addEventListener("message", (event) => {
    if (event.source !== window || !event.data || event.data.channel !== FROM_PAGE) return;
    let message;
    try {
      // A plain copy made here: nothing of the page's objects travels on.
      message = JSON.parse(JSON.stringify(event.data));
    } catch (e) {
      return;
    }
    if (message.type !== "probe" && message.type !== "call") return;
    const { type, id } = message;
    const copy = type === "call" ? { type, id, function: message.function, params: message.params } : { type, id };
    if (type === "probe") toPage({ type: "present", id });
    if (type === "call") pending.add(id);
    try {
      // Throws when the extension was reloaded under this page.
      if (!port) connect();
      port.postMessage(copy);
    } catch (e) {
      pending.delete(id);
      toPage({ type: "answer", id, error: { code: "HOST_DISCONNECTED", message: "Paxlet: " + e.message } });
    }
  });
})();
