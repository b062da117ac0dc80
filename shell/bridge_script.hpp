// The script the shell puts into the app's own page at document start: the
// page's one way to the back end (invoke), back-end events and channels.
#pragma once

#include <string_view>

namespace zarn::shell {

inline constexpr std::string_view kBridgeScript = R"JS((() => {
  if (window.__ZARN_INTERNALS__) return;
  const handler = window.webkit.messageHandlers.zarn;
  const listeners = new Map();
  const channels = new Map();
  let nextId = 1;
  const internals = {
    invoke(cmd, args) {
      const body = JSON.stringify({ cmd, args: args === undefined ? {} : args });
      return handler.postMessage(body).then((text) => {
        const answer = JSON.parse(text);
        if (Object.prototype.hasOwnProperty.call(answer, 'ok')) return answer.ok;
        throw answer.err;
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
      if (message.kind === 'event') {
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
