// The shell interface of our pages: commands go to the host through the
// "quon" channel and come back as the channel's reply; events arrive from
// the host as data through __quonReceive. Runs before any page script, in
// the main frame only; the channels are the web process module's
// (web_process/page_bridge.cpp).
(() => {
  "use strict";
  if (window.__KESTROVE_SHELL__) return;
  const channel = window.__quonHandlers.quon;
  const dragChannel = window.__quonHandlers.quonDrag;
  let nextId = 1;
  const callbacks = new Map();
  const listeners = new Map();

  const { parse, stringify } = JSON;
  // As JSON text both ways: the host reads and answers text and never
  // builds the objects of a message or of its answer.
  const readReply = (text) => {
    if (typeof text !== "string") return text;
    try {
      return parse(text);
    } catch {
      throw new Error("invalid reply");
    }
  };
  const quon = Object.freeze({
    call: (method, ...params) => channel.postMessage(stringify({ method, params })).then(readReply),
  });

  function report(event, error) {
    console.error("Kestrove event handler failed:", event, error);
  }

  function dispatch(event, payload) {
    for (const [id, listener] of [...listeners]) {
      if (listener.event !== event) continue;
      const callback = callbacks.get(listener.handler);
      if (!callback) continue;
      try {
        const result = callback({ event, id, payload });
        if (result && typeof result.then === "function") result.then(null, (e) => report(event, e));
      } catch (e) {
        report(event, e);
      }
    }
  }

  function transformCallback(callback, once = false) {
    const id = nextId++;
    callbacks.set(id, (value) => {
      if (once) callbacks.delete(id);
      return callback(value);
    });
    return id;
  }

  function invoke(command, args = {}) {
    const options = args ?? {};
    switch (command) {
      case "plugin:window|start_dragging":
        return Promise.resolve(null);
      case "plugin:event|listen": {
        const id = nextId++;
        listeners.set(id, { event: options.event, handler: options.handler });
        return Promise.resolve(id);
      }
      case "plugin:event|unlisten":
        listeners.delete(options.eventId);
        return Promise.resolve(null);
      case "plugin:event|emit":
      case "plugin:event|emit_to":
        dispatch(options.event, options.payload);
        return Promise.resolve(null);
      default:
        return quon.call("LegacyHost.Invoke", command, options);
    }
  }

  const asset = (path) => "quon://localhost/__asset?path=" + encodeURIComponent(path);

  Object.defineProperty(window, "__KESTROVE_SHELL__", {
    value: Object.freeze({
      invoke,
      transformCallback,
      unregisterCallback: (id) => callbacks.delete(id),
      unregisterListener: (id) => listeners.delete(id),
      convertFileSrc: asset,
      metadata: Object.freeze({
        currentWindow: Object.freeze({ label: "main" }),
        currentWebview: Object.freeze({ label: "main" }),
      }),
    }),
  });
  Object.defineProperty(window, "__kestroveDispatch", { value: dispatch });
  // The host's one way in: the event's name and its JSON text, as data.
  Object.defineProperty(window, "__quonReceive", {
    value: (name, text) => {
      if (name !== "core:event") return;
      let message;
      try {
        message = JSON.parse(text);
      } catch {
        return;
      }
      if (message && typeof message.event === "string") dispatch(message.event, message.payload);
    },
  });

  function route(page, instance) {
    const wanted = page === "downloads" ? "mods" : page;
    const started = Date.now();
    const attempt = () => {
      if (instance) {
        const control = document.querySelector(`[data-manage="${CSS.escape(instance)}"]`);
        if (control) return control.click(), true;
        document.querySelector('[data-page="instances"]')?.click();
        return false;
      }
      let control = document.querySelector(`[data-page="${CSS.escape(wanted)}"]`);
      if (!control && wanted === "cloud") control = document.querySelector('[data-page="instances"]');
      if (!control && wanted === "themes") control = document.querySelector('[data-page="settings"]');
      if (control) return control.click(), true;
      return false;
    };
    if (attempt()) return;
    const observer = new MutationObserver(() => {
      if (attempt() || Date.now() - started > 10000) observer.disconnect();
    });
    observer.observe(document, { childList: true, subtree: true });
    setTimeout(() => observer.disconnect(), 10000);
  }
  Object.defineProperty(window, "__kestroveRoute", { value: route });

  function watchDocument() {
    const style = document.createElement("style");
    style.textContent =
      "[data-drag-region]{-webkit-app-region:drag;cursor:default}" +
      ".window-titlebar button{-webkit-app-region:no-drag}";
    document.head.appendChild(style);
    // The engine has no native drag regions: a primary press in one asks
    // the host to move the window.
    document.addEventListener("mousedown", (event) => {
      if (event.button !== 0 || !(event.target instanceof Element)) return;
      if (!event.target.closest("[data-drag-region]")) return;
      if (event.target.closest(".window-titlebar button, button, input, select, textarea, a")) return;
      dragChannel.postMessage(null);
    });
    let dialogOpen = false;
    const check = () => {
      const open = document.querySelector("dialog[open]") !== null;
      if (open === dialogOpen) return;
      dialogOpen = open;
      invoke("__host_dialog_state", { open }).catch(() => {});
    };
    new MutationObserver(check).observe(document, {
      childList: true,
      subtree: true,
      attributes: true,
      attributeFilter: ["open"],
    });
    check();
  }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", watchDocument);
  else watchDocument();
})();
