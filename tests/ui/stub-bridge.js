// Served in place of ui/bridge.js: the same window.bridge, answering from a
// table instead of the program. The table comes from window.__answers (set by
// the test before the page's scripts run); each entry is {value}, {error} or
// {hold: true}, the last keeping the call unanswered until the test releases
// it. Every call and every listener is recorded for the test to read.
"use strict";

(function () {
  const listeners = {};
  const held = [];

  const stub = {
    answers: window.__answers || {},
    calls: [],
    held,
    // Answers the oldest held call of `name` with {value} or {error}.
    release(name, outcome) {
      const index = held.findIndex((call) => call.name === name);
      if (index < 0) throw new Error("no held call of " + name);
      const [call] = held.splice(index, 1);
      if ("error" in outcome) call.reject(outcome.error);
      else call.resolve(structuredClone(outcome.value));
    },
    emit(event, payload) {
      for (const handler of listeners[event] || []) handler(payload);
    },
    listened: () => Object.keys(listeners),
    callsOf(name) {
      return stub.calls.filter((call) => call.name === name);
    },
  };
  window.stub = stub;

  window.bridge = {
    invoke(name, args) {
      stub.calls.push({ name, args: args === undefined ? {} : structuredClone(args) });
      const answer = stub.answers[name];
      if (answer === undefined) return Promise.reject("stub has no answer for " + name);
      if (answer.hold) {
        return new Promise((resolve, reject) => held.push({ name, resolve, reject }));
      }
      if ("error" in answer) return Promise.reject(answer.error);
      return Promise.resolve(structuredClone(answer.value));
    },
    listen(event, handler) {
      (listeners[event] = listeners[event] || []).push(handler);
    },
  };
})();
