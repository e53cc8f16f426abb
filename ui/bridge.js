// The page's only link to the program: window.bridge.invoke(name, args) gives a
// promise of the command's answer (rejected with the error's display text), and
// window.bridge.listen(event, handler) receives pushed events. Under the hood it
// is the QWebChannel object "bridge" described in BRIDGE.md.
"use strict";

(function () {
  const pending = new Map(); // call id -> {resolve, reject}
  const listeners = new Map(); // event name -> [handler]
  let nextId = 1;

  function parse(json) {
    try {
      return JSON.parse(json);
    } catch (e) {
      return json;
    }
  }

  function onAnswered(callId, ok, resultJson) {
    const call = pending.get(callId);
    if (!call) return;
    pending.delete(callId);
    const value = parse(resultJson);
    if (ok) call.resolve(value);
    else call.reject(typeof value === "string" ? value : String(resultJson));
  }

  function onEvent(name, payloadJson) {
    const payload = parse(payloadJson);
    for (const handler of listeners.get(name) || []) handler(payload);
  }

  // Resolves to the channel object once the channel is open; calls made before
  // then wait here.
  const channelObject = new Promise((resolve, reject) => {
    if (typeof QWebChannel === "undefined" || typeof qt === "undefined") {
      reject("The program's bridge is not available");
      return;
    }
    new QWebChannel(qt.webChannelTransport, (channel) => {
      const bridge = channel.objects.bridge;
      bridge.answered.connect(onAnswered);
      bridge.event.connect(onEvent);
      resolve(bridge);
    });
  });

  window.bridge = {
    invoke(name, args) {
      return channelObject.then(
        (object) =>
          new Promise((resolve, reject) => {
            const callId = nextId++;
            pending.set(callId, { resolve, reject });
            object.invoke(callId, name, JSON.stringify(args || {}));
          })
      );
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(handler);
    },
  };
})();
