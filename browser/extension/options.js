// The options page: the user's list of allowed https sites and the
// development switch, kept by the background script (which takes changes
// from this page only); the administrator's entries (managed storage) are
// shown but cannot be changed here.
"use strict";
const api = globalThis.browser ?? globalThis.chrome;

async function ask(message) {
  const answer = await api.runtime.sendMessage(message);
  if (!answer || answer.error || !answer.settings) throw new Error((answer && answer.error) || "no answer");
  return answer.settings;
}

function show(text, isError) {
  const status = document.getElementById("status");
  status.textContent = text;
  status.className = isError ? "error" : "";
}

function listItem(text, onRemove) {
  const item = document.createElement("li");
  item.textContent = text;
  if (onRemove) {
    const button = document.createElement("button");
    button.type = "button";
    button.textContent = "Remove";
    button.addEventListener("click", onRemove);
    item.appendChild(button);
  }
  return item;
}

async function render() {
  const local = await ask({ type: "settings" });
  let managed = {};
  try {
    managed = (await api.storage.managed.get(["origins", "developmentOrigins"])) || {};
  } catch (e) {
    // No policy.
  }
  const sites = document.getElementById("sites");
  sites.replaceChildren(...local.origins.map((origin) => listItem(origin, () => remove(origin))));
  const fixed = Array.isArray(managed.origins) ? managed.origins : [];
  const managedList = document.getElementById("managed");
  managedList.replaceChildren(...(fixed.length ? fixed.map((origin) => listItem(origin)) : [listItem("(none)")]));
  const dev = document.getElementById("dev");
  dev.checked = local.developmentOrigins === true || managed.developmentOrigins === true;
  dev.disabled = managed.developmentOrigins === true;
  document.querySelector("#add button").disabled = false;
  document.body.dataset.ready = "1";
}

async function remove(origin) {
  await ask({ type: "removeSite", origin });
  show(`Removed ${origin}.`);
  await render();
}

document.getElementById("add").addEventListener("submit", async (event) => {
  event.preventDefault();
  const input = document.getElementById("site");
  const origin = PaxletPolicy.normalizeSite(input.value);
  if (!origin) {
    show("Enter an https address, for example https://bidding.example.com", true);
    return;
  }
  await ask({ type: "addSite", site: origin });
  input.value = "";
  show(`Added ${origin}.`);
  await render();
});

document.getElementById("dev").addEventListener("change", async (event) => {
  await ask({ type: "developmentOrigins", on: event.target.checked });
  show(event.target.checked ? "Development pages allowed." : "Development pages not allowed.");
});

// The controls stay disabled until the settings are shown (the browser may
// take seconds to deliver the administrator's), so a change never gets
// overwritten by a late first display; later changes, also made elsewhere,
// are shown as they happen.
api.storage.onChanged.addListener((changes, area) => {
  if (area === "managed") render();
});
api.runtime.onMessage.addListener((message) => {
  if (message && message.type === "settingsChanged") render();
});
render();
