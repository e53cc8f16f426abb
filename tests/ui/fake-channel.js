// Plays the program's side of the page's QWebChannel (ui/BRIDGE.md) so the
// real ui/bridge.js can be tested: QWebChannel opens a moment after it is
// made, like the real one, and hands over the object "bridge" with the slot
// invoke(callId, name, argsJson) and the signals answered and event. Answers
// come from the same table as stub-bridge.js and the same window.stub
// controls it.
"use strict";

(function () {
  function signal() {
    const handlers = [];
    return {
      connect: (handler) => handlers.push(handler),
      fire: (...args) => handlers.forEach((handler) => handler(...args)),
    };
  }
  // Runs fn in a later task, counted in stub.scheduled so a test can wait
  // until nothing is on its way.
  const later = (fn) => {
    const channel = new MessageChannel();
    stub.scheduled++;
    channel.port1.onmessage = () => {
      stub.scheduled--;
      fn();
    };
    channel.port2.postMessage(null);
  };

  const answered = signal();
  const event = signal();
  const held = [];
  const inFlight = new Set();

  function answer(callId, outcome) {
    inFlight.delete(callId);
    if ("error" in outcome) answered.fire(callId, false, JSON.stringify(outcome.error));
    else answered.fire(callId, true, JSON.stringify(outcome.value));
  }

  const stub = {
    answers: window.__answers || {},
    calls: [],
    scheduled: 0,
    release(name, outcome) {
      const index = held.findIndex((call) => call.name === name);
      if (index < 0) throw new Error("no held call of " + name);
      const [call] = held.splice(index, 1);
      answer(call.callId, outcome);
    },
    emit(name, payload) {
      event.fire(name, JSON.stringify(payload));
    },
    callsOf(name) {
      return stub.calls.filter((call) => call.name === name);
    },
  };
  window.stub = stub;

  const bridge = {
    answered: { connect: answered.connect },
    event: { connect: event.connect },
    invoke(callId, name, argsJson) {
      if (!Number.isInteger(callId) || inFlight.has(callId)) {
        throw new Error("call id " + callId + " is not a fresh integer");
      }
      if (typeof argsJson !== "string") throw new Error("arguments must be JSON text");
      inFlight.add(callId);
      stub.calls.push({ name, args: JSON.parse(argsJson), callId });
      const outcome = stub.answers[name] || { error: "unknown command: " + name };
      if (outcome.hold) held.push({ name, callId });
      else later(() => answer(callId, outcome));
    },
  };

  window.qt = { webChannelTransport: {} };
  window.QWebChannel = function (transport, opened) {
    if (transport !== window.qt.webChannelTransport) throw new Error("wrong transport");
    later(() => opened({ objects: { bridge } }));
  };
})();
