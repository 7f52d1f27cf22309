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

// The user's settings live in the extension's own IndexedDB: our pages and
// this script can open it, content scripts cannot (theirs is the page's),
// whereas storage.local is open to them. Only this script writes it, on
// requests from the options page.
const SETTINGS_DB = "paxlet-settings";
const SETTINGS_STORE = "settings";
const USER_KEY = "user";
const NO_SETTINGS = { origins: [], developmentOrigins: false };

function request(req) {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

let database = null;
function openSettings() {
  if (!database) {
    const req = indexedDB.open(SETTINGS_DB, 1);
    req.onupgradeneeded = () => req.result.createObjectStore(SETTINGS_STORE);
    database = request(req).catch((e) => {
      database = null;
      throw e;
    });
  }
  return database;
}

function cleanSettings(value) {
  const origins = value && Array.isArray(value.origins) ? value.origins.filter((o) => typeof o === "string") : [];
  return { origins, developmentOrigins: !!value && value.developmentOrigins === true };
}

async function storeSettings(settings) {
  const db = await openSettings();
  const tx = db.transaction(SETTINGS_STORE, "readwrite");
  tx.objectStore(SETTINGS_STORE).put(settings, USER_KEY);
  await new Promise((resolve, reject) => {
    tx.oncomplete = resolve;
    tx.onerror = tx.onabort = () => reject(tx.error);
  });
}

async function storedSettings() {
  const db = await openSettings();
  return request(db.transaction(SETTINGS_STORE).objectStore(SETTINGS_STORE).get(USER_KEY));
}

async function loadSettings() {
  return cleanSettings(await storedSettings());
}

function readLocal() {
  if (!localSettings) {
    localSettings = loadSettings().catch((e) => {
      localSettings = null;  // read again next time
      throw e;
    });
  }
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

// A site the user or administrator just removed loses its hosts at once.
async function settingsChanged() {
  for (const page of pages) {
    if (!(await isAllowed(page.origin))) closeHost(page, "ORIGIN_NOT_ALLOWED");
  }
  // To the open options pages; none may be open.
  try {
    await api.runtime.sendMessage({ type: "settingsChanged" });
  } catch (e) {
    // no options page open
  }
}

api.storage.onChanged.addListener((changes, area) => {
  if (area !== "managed") return;  // the user's settings are not kept there
  managedSettings = null;
  settingsChanged();
});

// Only our options page changes the user's settings. The browser names the
// sender's frame; a content script's messages carry its page's address.
function fromOptionsPage(sender) {
  const page = api.runtime.getURL("options.html");
  if (!sender || sender.id !== api.runtime.id || typeof sender.url !== "string") return false;
  if (typeof sender.origin === "string" && sender.origin !== new URL(page).origin) return false;
  return sender.url.split(/[?#]/)[0] === page;
}

// Changes one after another, each on the settings the one before left.
let changes = Promise.resolve();
function changeSettings(edit) {
  const done = changes.then(async () => {
    const next = cleanSettings(edit(await readLocal()));
    await storeSettings(next);
    localSettings = Promise.resolve(next);
    return next;
  });
  changes = done.catch(() => {});
  return done;
}

// Earlier versions kept the settings in storage.local, which content
// scripts can write too. What is there is taken over once, on the update to
// this version (before any page ran under it), and removed from there; a
// new installation starts with nothing allowed.
api.runtime.onInstalled.addListener((details) => {
  if (details.reason !== "update") return;
  const done = changes.then(async () => {
    if ((await storedSettings()) === undefined) {
      const old = cleanSettings(await api.storage.local.get(NO_SETTINGS));
      await storeSettings(old);
      localSettings = Promise.resolve(old);
    }
    await api.storage.local.remove(["origins", "developmentOrigins"]);
  });
  changes = done.catch(() => {});
  done.then(settingsChanged, () => {});
});

async function onSettingsMessage(message) {
  switch (message.type) {
    case "settings":
      return readLocal();
    case "addSite": {
      const origin = PaxletPolicy.normalizeSite(message.site);
      if (!origin) throw new Error("not an https site");
      return changeSettings((s) => (s.origins.includes(origin) ? s : { ...s, origins: [...s.origins, origin] }));
    }
    case "removeSite":
      return changeSettings((s) => ({ ...s, origins: s.origins.filter((o) => o !== message.origin) }));
    case "developmentOrigins":
      return changeSettings((s) => ({ ...s, developmentOrigins: message.on === true }));
    default:
      throw new Error("unknown request");
  }
}

api.runtime.onMessage.addListener((message, sender, sendResponse) => {
  if (!message || typeof message !== "object" || message.type === "settingsChanged") return false;
  if (!fromOptionsPage(sender)) {
    sendResponse({ error: "settings change only from the options page" });
    return false;
  }
  onSettingsMessage(message).then(
    (settings) => {
      sendResponse({ settings });
      if (message.type !== "settings") settingsChanged();
    },
    (e) => sendResponse({ error: String((e && e.message) || e) }));
  return true;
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
