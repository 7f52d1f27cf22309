// The demo bidding page: every button calls one page-library function and
// shows its result, or the error's code (hexadecimal) and text.
"use strict";
const $ = (id) => document.getElementById(id);
const state = { signature: "", envelope: "", key: "", cipher: "" };

function show(target, kind, text) {
  const line = document.createElement("div");
  line.className = kind;
  line.textContent = text;
  $(target).replaceChildren(line);
  return line;
}

function shorten(text) {
  return typeof text === "string" && text.length > 120 ? `${text.slice(0, 96)}… (${text.length} characters)` : String(text);
}

function describe(error) {
  // The host's description ends with the code again: shown once is enough.
  if (error.code === "HOST_ERROR") {
    return `Error ${paxlet.hex(error.errorcode)}: ${error.message.replace(/\s*\(0x[0-9a-fA-F]{8}\)\s*$/, "")}`;
  }
  return `Error ${error.code}: ${error.message}`;
}

// Runs an action for a button; its result or error lands in `target`.
function on(button, target, action) {
  $(button).addEventListener("click", async () => {
    $(target).replaceChildren();
    $(button).disabled = true;
    try {
      const text = await action();
      if (text !== null) show(target, "ok", text);
    } catch (error) {
      show(target, "error", error instanceof Error && error.name === "PaxletError" ? describe(error) : String(error));
    } finally {
      $(button).disabled = false;
      document.body.dataset.done = String(Number(document.body.dataset.done || 0) + 1);
    }
  });
}

on("select-sign", "sign-cert-result", async () => {
  $("sign-facts").replaceChildren();
  await paxlet.SelectSignCert($("sign-subject").value, $("sign-issuer").value, $("sign-serial").value,
    $("sign-providers").value);
  const facts = [["Subject", "SubjectDN"], ["Issuer", "IssuerDN"], ["Serial number", "SerialNumber"],
    ["Key", "CertType"], ["Valid from", "CertTimeFrom"], ["Valid to", "CertTimeOut"]];
  for (const [title, type] of facts) {
    const dt = document.createElement("dt");
    dt.textContent = title;
    const dd = document.createElement("dd");
    dd.textContent = await paxlet.GetSignCertInfo(type);
    $("sign-facts").append(dt, dd);
  }
  return "Selected.";
});

on("do-sign", "sign-result", async () => {
  state.signature = await paxlet.SignMsgPKCS7($("sign-text").value, $("sign-hash").value, false);
  return `Signed. Detached PKCS#7 signature (Base64):\n${shorten(state.signature)}`;
});

on("do-verify", "sign-result", async () => {
  if (!state.signature) throw new Error("Sign a text first.");
  await paxlet.VerifyMsgSignaturePKCS7Detached(state.signature, $("sign-text").value);
  return `The signature is valid for this text.\n${shorten(state.signature)}`;
});

on("select-enc", "enc-result", async () => {
  await paxlet.SelectEncryptCert($("enc-subject").value, "", "", $("enc-providers").value);
  return `Recipient: ${await paxlet.GetEncryptCertInfo("SubjectDN")} (${await paxlet.GetEncryptCertInfo("CertType")})`;
});

on("do-seal", "enc-result", async () => {
  state.envelope = await paxlet.EncryptMsgCMSEnvelope($("enc-text").value, "3DES");
  return `Sealed. Envelope (Base64):\n${shorten(state.envelope)}`;
});

on("do-open", "enc-result", async () => {
  if (!state.envelope) throw new Error("Seal a text first.");
  return `Opened: ${await paxlet.DecryptMsgCMSEnvelope(state.envelope, $("enc-providers").value)}`;
});

on("do-genkey", "sym-result", async () => {
  state.key = await paxlet.GenSymKey($("sym-alg").value);
  return `New ${$("sym-alg").value} key: ${state.key}`;
});

on("do-symenc", "sym-result", async () => {
  if (!state.key) throw new Error("Generate a key first.");
  state.cipher = await paxlet.SymEncryptMessage($("sym-text").value, $("sym-alg").value, state.key);
  return `Encrypted: ${shorten(state.cipher)}`;
});

on("do-symdec", "sym-result", async () => {
  if (!state.cipher) throw new Error("Encrypt a text first.");
  return `Decrypted: ${await paxlet.SymDecryptMessage(state.cipher, $("sym-alg").value, state.key)}`;
});

on("do-seal-image", "seal-result", async () => {
  const picture = await paxlet.GetSealImage($("seal-module").value);
  const line = show("seal-result", "ok", `Seal picture: ${atob(picture).length} bytes`);
  const image = document.createElement("img");
  image.alt = "The bidder's seal";
  image.src = `data:${picture.startsWith("R0lG") ? "image/gif" : "image/png"};base64,${picture}`;
  line.appendChild(image);
  return null;  // shown already, picture and all
});

(async () => {
  const probe = await paxlet.probe();
  const status = $("status");
  if (!probe.installed) {
    status.textContent = "The Paxlet extension is not installed or not enabled in this browser.";
    status.className = "bad";
  } else if (!probe.allowed) {
    status.textContent = `Paxlet is installed, but this site (${location.origin}) is not among its allowed sites.`;
    status.className = "bad";
  } else {
    status.textContent = `Paxlet is ready for ${location.origin}.`;
    status.className = "ok";
  }
  document.body.dataset.ready = "1";
})();
