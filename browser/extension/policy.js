// Which pages may use Paxlet: the rules shared by the background script and
// the options page. An origin is the browser's own serialisation
// (scheme://host[:port], no path), as URL.origin produces it.
"use strict";

var PaxletPolicy = (() => {  // var: a property of the global object, as the tests reach it
  const LOOPBACK = /^http:\/\/(localhost|127\.0\.0\.1)(:[0-9]{1,5})?$/;

  // The origin of a site the user typed ("https://Bidding.Example/tender"),
  // or null when it is not an https origin we would ever serve.
  function normalizeSite(text) {
    let url;
    try {
      url = new URL(String(text).trim());
    } catch (e) {
      return null;
    }
    if (url.protocol !== "https:" || !url.hostname || url.username || url.password) return null;
    return url.origin;
  }

  // settings: { origins: [origin...], developmentOrigins: boolean }
  function isAllowed(origin, settings) {
    if (typeof origin !== "string" || origin === "null") return false;
    if (settings.developmentOrigins && LOOPBACK.test(origin)) return true;
    return origin.startsWith("https://") && settings.origins.includes(origin);
  }

  // The user's choices (kept by the background script) and the
  // administrator's (managed storage) together: an origin listed in either is allowed, and either
  // may turn development origins on.
  function merge(local, managed) {
    const origins = new Set();
    for (const list of [local.origins, managed.origins]) {
      if (!Array.isArray(list)) continue;
      for (const site of list) {
        const origin = normalizeSite(site);
        if (origin) origins.add(origin);
      }
    }
    return {
      origins: [...origins],
      developmentOrigins: local.developmentOrigins === true || managed.developmentOrigins === true,
    };
  }

  return { normalizeSite, isAllowed, merge };
})();
