// The script the shell puts into the app's own page at document start: the
// page's one way to the back end (invoke), and the one way back for answers,
// back-end events and channels (deliver).
#pragma once

#include <string_view>

namespace zarn::shell {

// invoke files its promise under the call's id before posting, so an answer always finds it;
// deliver removes the entry first, so a repeated answer is ignored. An answer is JSON text of its
// own, and testing for the key "ok" lets a null result resolve too. Events go to a copy of the
// listeners, so one may unsubscribe during delivery, and one that throws does not stop the rest. A
// channel inside the arguments serialises through toJSON, with id 3 as "__ZARN_CHANNEL__:3", the
// id deliver looks up. Listeners and channels draw ids from the same counter.
inline constexpr std::string_view kBridgeScript = R"JS((() => {
  if (window.__ZARN_INTERNALS__) return;
  const handler = window.webkit.messageHandlers.zarn;
  const listeners = new Map();
  const channels = new Map();
  // Answers come back like events, naming their call. The prefix is new on
  // every load of the page, so an answer to a call of an earlier load finds
  // no call here.
  const page = (crypto.randomUUID ? crypto.randomUUID() : String(Math.random()).slice(2)) + ':';
  const calls = new Map();
  let nextCall = 1;
  let nextId = 1;
  const internals = {
    invoke(cmd, args) {
      const id = page + nextCall++;
      const body = JSON.stringify({ id, cmd, args: args === undefined ? {} : args });
      return new Promise((resolve, reject) => {
        calls.set(id, { resolve, reject });
        try {
          handler.postMessage(body);
        } catch (e) {
          calls.delete(id);
          reject(String(e));
        }
      });
    },
    listen(event, callback) {
      const id = nextId++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, callback);
      return () => {
        const set = listeners.get(event);
        if (set) set.delete(id);
      };
    },
    channel(onmessage) {
      const id = nextId++;
      channels.set(id, onmessage);
      return {
        id,
        toJSON() { return '__ZARN_CHANNEL__:' + id; },
        close() { channels.delete(id); },
      };
    },
    deliver(message) {
      if (message.kind === 'reply') {
        const call = calls.get(message.id);
        if (!call) return;
        calls.delete(message.id);
        const answer = JSON.parse(message.answer);
        if (Object.prototype.hasOwnProperty.call(answer, 'ok')) call.resolve(answer.ok);
        else call.reject(answer.err);
      } else if (message.kind === 'event') {
        const set = listeners.get(message.event);
        if (!set) return;
        for (const callback of [...set.values()]) {
          try { callback({ event: message.event, payload: message.payload }); } catch (e) { console.error(e); }
        }
      } else if (message.kind === 'channel') {
        const callback = channels.get(message.id);
        if (callback) callback(message.message);
      }
    },
  };
  Object.defineProperty(window, '__ZARN_INTERNALS__', { value: Object.freeze(internals) });
})();
)JS";

}  // namespace zarn::shell
