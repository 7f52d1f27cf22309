// Paxlet's background script: Chromium runs it as the service worker,
// Firefox as a background script (with policy.js loaded before it).
//
// Every frame of an allowed page that calls Paxlet gets one port from our
// content script and, behind it, one native port to PaxletHost: the host's
// agent keeps the page's certificate selections for as long as the page
// lives. Requests of one page go to its host one at a time, so a failed
// request's description (GetLastErrorDesc) is asked for before anything
// else can change it.
"use strict";

if (typeof PaxletPolicy === "undefined") importScripts("policy.js");

const api = globalThis.browser ?? globalThis.chrome;
const HOST_NAME = "com.paxlet.host";
// The largest frame PaxletHost writes; a request longer than that could
// not get its answer either, so it never leaves the extension.
const FRAME_LIMIT = 1048576;
const PAGE_PORT_NAME = "paxlet-page";
const encoder = new TextEncoder();

// The user's settings are read at once; the administrator's (managed
// storage) can take seconds to arrive the first time, so they are waited
// for only when the user's settings do not already allow an origin. Both
// can only allow more, so nothing is allowed before it is known.
let localSettings = null;
let managedSettings = null;
const pages = new Set();

function readLocal() {
  if (!localSettings) localSettings = api.storage.local.get({ origins: [], developmentOrigins: false });
  return localSettings;
}

function readManaged() {
  if (!managedSettings) {
    managedSettings = (async () => {
      try {
        return (await api.storage.managed.get(["origins", "developmentOrigins"])) || {};
      } catch (e) {
        return {};  // no policy set for us (Firefox throws when there is none)
      }
    })();
  }
  return managedSettings;
}

async function isAllowed(origin) {
  let local;
  try {
    local = await readLocal();
  } catch (e) {
    localSettings = null;  // read again next time; until then, nothing is allowed
    return false;
  }
  if (PaxletPolicy.isAllowed(origin, PaxletPolicy.merge(local, {}))) return true;
  return PaxletPolicy.isAllowed(origin, PaxletPolicy.merge(local, await readManaged()));
}

api.storage.onChanged.addListener(async (changes, area) => {
  if (area === "managed") managedSettings = null;
  else localSettings = null;
  // A site the user or administrator just removed loses its hosts at once.
  for (const page of pages) {
    if (!(await isAllowed(page.origin))) closeHost(page, "ORIGIN_NOT_ALLOWED");
  }
});

// The origin of the frame behind a port, as the browser reports it. What a
// page or our content script says about itself is never consulted.
function senderOrigin(sender) {
  if (typeof sender.origin === "string" && sender.origin) return sender.origin;
  try {
    return new URL(sender.url).origin;
  } catch (e) {
    return "null";
  }
}

function extensionError(code, message) {
  return { code, message };
}

function reply(page, message) {
  if (!page.closed) page.port.postMessage(message);
}

function fail(page, id, code, message) {
  reply(page, { type: "answer", id, error: extensionError(code, message) });
}

api.runtime.onConnect.addListener((port) => {
  const sender = port.sender || {};
  if (port.name !== PAGE_PORT_NAME || sender.id !== api.runtime.id || !sender.tab) {
    port.disconnect();
    return;
  }
  const page = {
    port,
    origin: senderOrigin(sender),
    tabId: sender.tab.id,
    frameId: sender.frameId,
    native: null,
    queue: [],
    current: null,
    closed: false,
  };
  pages.add(page);
  port.onMessage.addListener((message) => onPageMessage(page, message));
  port.onDisconnect.addListener(() => {
    page.closed = true;
    pages.delete(page);
    closeHost(page, "PAGE_CLOSED");
  });
});

function validId(id) {
  return (typeof id === "string" && id.length <= 64) || Number.isSafeInteger(id);
}

async function onPageMessage(page, message) {
  if (!message || typeof message !== "object" || !validId(message.id)) return;
  const { id } = message;
  const allowed = await isAllowed(page.origin);
  if (message.type === "probe") {
    reply(page, { type: "probe", id, allowed });
    return;
  }
  if (message.type !== "call") return;
  if (!allowed) {
    fail(page, id, "ORIGIN_NOT_ALLOWED", `Paxlet: origin not allowed (${page.origin})`);
    return;
  }
  const { function: name, params } = message;
  if (typeof name !== "string" || !/^[A-Za-z0-9]{1,64}$/.test(name) || !Array.isArray(params)) {
    fail(page, id, "BAD_REQUEST", "Paxlet: a request needs a command name and a list of parameters");
    return;
  }
  const request = { function: name, params };
  const size = encoder.encode(JSON.stringify(request)).length;
  if (size > FRAME_LIMIT) {
    fail(page, id, "MESSAGE_TOO_LARGE",
      `Paxlet: the request is ${size} bytes, more than the ${FRAME_LIMIT} bytes a message may have`);
    return;
  }
  page.queue.push({ id, request, failed: null });
  pump(page);
}

function pump(page) {
  if (page.current || page.closed || page.queue.length === 0) return;
  page.current = page.queue.shift();
  if (!page.native) openHost(page);
  page.native.port.postMessage(page.current.request);
}

function openHost(page) {
  const native = { port: api.runtime.connectNative(HOST_NAME), answered: false };
  page.native = native;
  native.port.onMessage.addListener((answer) => onHostAnswer(page, native, answer));
  native.port.onDisconnect.addListener((port) => {
    // Chromium reports why in runtime.lastError, Firefox in port.error.
    const why = (api.runtime.lastError && api.runtime.lastError.message) ||
      (port && port.error && port.error.message) || "the host ended";
    if (page.native !== native) return;
    page.native = null;
    const pending = page.current;
    page.current = null;
    if (pending) {
      const code = native.answered ? "HOST_DISCONNECTED" : "HOST_UNAVAILABLE";
      fail(page, pending.id, code, `Paxlet: PaxletHost is not available (${why})`);
    }
    pump(page);
  });
}

function onHostAnswer(page, native, answer) {
  if (page.native !== native || !page.current) return;
  native.answered = true;
  const pending = page.current;
  if (pending.failed) {
    // The description of the failure asked for just before.
    const description = answer && answer.errorcode === 0 && typeof answer.result === "string" ? answer.result : "";
    finish(page, { type: "answer", id: pending.id, answer: pending.failed, description });
    return;
  }
  const failed = answer && typeof answer.errorcode === "number" && answer.errorcode !== 0;
  if (failed && pending.request.function.toLowerCase() !== "getlasterrordesc") {
    pending.failed = answer;
    native.port.postMessage({ function: "GetLastErrorDesc", params: [] });
    return;
  }
  finish(page, { type: "answer", id: pending.id, answer });
}

function finish(page, message) {
  page.current = null;
  reply(page, message);
  pump(page);
}

function closeHost(page, code) {
  const native = page.native;
  page.native = null;
  if (native) native.port.disconnect();
  const message = code === "ORIGIN_NOT_ALLOWED" ? `Paxlet: origin not allowed (${page.origin})` : "Paxlet: the page closed";
  if (page.current) fail(page, page.current.id, code, message);
  for (const item of page.queue) fail(page, item.id, code, message);
  page.current = null;
  page.queue = [];
}
