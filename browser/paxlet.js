// paxlet.js: the page library of Paxlet. Load it with a <script> tag; it
// defines the global `paxlet`. No dependencies.
//
// Every operation returns a promise. It resolves with the host's result
// and rejects with a PaxletError: `code` says what failed ("HOST_ERROR"
// when PaxletHost answered with a failure, then `errorcode` is the host's
// code and `message` the text GetLastErrorDesc gives for it).
(function (global) {
  "use strict";
  const FROM_PAGE = "paxlet-page";
  const TO_PAGE = "paxlet-extension";
  const waiting = new Map();
  let nextId = 1;
  let installed = null;

  class PaxletError extends Error {
    constructor(code, message, errorcode, functionName) {
      super(message);
      this.name = "PaxletError";
      this.code = code;
      this.errorcode = errorcode;
      this.function = functionName;
    }
  }

  function hex(code) {
    return "0x" + (code >>> 0).toString(16).toUpperCase().padStart(8, "0");
  }

  global.addEventListener("message", (event) => {
    if (event.source !== global || !event.data || event.data.channel !== TO_PAGE) return;
    const entry = waiting.get(event.data.id);
    if (!entry) return;
    // "present" is the content script's own acknowledgement of a probe; the
    // final answer follows from the background script.
    if (event.data.type !== "present") waiting.delete(event.data.id);
    entry.settle(event.data);
  });

  function send(message, settle) {
    const id = "p" + nextId++;
    waiting.set(id, { settle });
    global.postMessage(Object.assign({ channel: FROM_PAGE, id }, message), global.location.origin !== "null" ? global.location.origin : "*");
    return id;
  }

  // Whether the extension is there (its content script acknowledges at
  // once; no acknowledgement within `timeout` milliseconds means it is not)
  // and, when `allowed` is wanted, whether this page's origin may use it
  // (the background script may first have to start and read the policy).
  function probe(timeout = 1000, wantAllowed = true) {
    return new Promise((resolve) => {
      let timer = null;
      const id = send({ type: "probe" }, (answer) => {
        clearTimeout(timer);
        if (answer.type === "present") {
          if (!wantAllowed) {
            waiting.delete(id);
            resolve({ installed: true, allowed: undefined });
            return;
          }
          timer = setTimeout(() => {
            waiting.delete(id);
            resolve({ installed: true, allowed: false });
          }, 30000);
          return;
        }
        resolve({ installed: true, allowed: answer.allowed === true });
      });
      timer = setTimeout(() => {
        waiting.delete(id);
        resolve({ installed: false, allowed: false });
      }, timeout);
    });
  }

  async function isInstalled(timeout = 1000) {
    return (await probe(timeout, false)).installed;
  }

  // Any of the host's commands by name; the named functions below use it.
  async function call(name, params) {
    if (installed === null) installed = isInstalled();
    if (!(await installed)) {
      installed = null;  // ask again next time: it may be installed meanwhile
      throw new PaxletError("NOT_INSTALLED", "Paxlet: the browser extension is not installed or not enabled");
    }
    return new Promise((resolve, reject) => {
      send({ type: "call", function: name, params }, (answer) => {
        if (answer.error) {
          reject(new PaxletError(answer.error.code, answer.error.message, undefined, name));
        } else if (answer.answer.errorcode === 0) {
          resolve(answer.answer.result);
        } else {
          const code = answer.answer.errorcode;
          const text = answer.description || `${name} failed with ${hex(code)}`;
          reject(new PaxletError("HOST_ERROR", text, code, name));
        }
      });
    });
  }

  function command(name, count) {
    return function (...args) {
      if (args.length !== count) {
        return Promise.reject(new PaxletError("BAD_REQUEST", `Paxlet: ${name} takes ${count} parameters, not ${args.length}`, undefined, name));
      }
      return call(name, args);
    };
  }

  global.paxlet = Object.freeze({
    PaxletError,
    probe,
    isInstalled,
    call,
    hex,
    SelectSignCert: command("SelectSignCert", 4),
    GetSignCertInfo: command("GetSignCertInfo", 1),
    ValidatePin: command("ValidatePin", 1),
    SignMsgPKCS7: command("SignMsgPKCS7", 3),
    VerifyMsgSignaturePKCS7Detached: command("VerifyMsgSignaturePKCS7Detached", 2),
    SignFilePKCS7Detached: command("SignFilePKCS7Detached", 2),
    VerifyFileSignaturePKCS7Detached: command("VerifyFileSignaturePKCS7Detached", 2),
    SelectEncryptCert: command("SelectEncryptCert", 4),
    SetEncryptCert: command("SetEncryptCert", 1),
    GetEncryptCertInfo: command("GetEncryptCertInfo", 1),
    EncryptMsgCMSEnvelope: command("EncryptMsgCMSEnvelope", 2),
    DecryptMsgCMSEnvelope: command("DecryptMsgCMSEnvelope", 2),
    GenSymKey: command("GenSymKey", 1),
    SymEncryptMessage: command("SymEncryptMessage", 3),
    SymDecryptMessage: command("SymDecryptMessage", 3),
    SymEncryptFile: command("SymEncryptFile", 4),
    SymDecryptFile: command("SymDecryptFile", 4),
    GetSealImage: command("GetSealImage", 1),
    GetLastErrorDesc: command("GetLastErrorDesc", 0),
  });
})(window);
