/*
 * Builds the JavaScript text that connects a page with the shell, as plain strings with nothing
 * run here. The hook script sets up the page's tables of waiting requests and listeners; the other
 * two builders produce one-line calls into the native object it defines. A request leaves the page
 * with an id, and an answer carrying that id settles its promise. Names, payloads and errors pass
 * through the JSON writer, so quotes and line breaks in them stay inside the literal.
 */
#include "shell/page_hook.h"

#include "json/value.h"
#include "json/write.h"

namespace shell {

namespace {

// The page side of the desktop transport. Requests carry an id; the shell
// answers through __TILOMA_SHELL_NATIVE__.answer and delivers events
// through __TILOMA_SHELL_NATIVE__.event. A listener is registered before
// its promise resolves, so it hears every later emission.
constexpr std::string_view kHookBody = R"JS(
  const post = (message) => globalThis.webkit.messageHandlers.tiloma.postMessage(JSON.stringify(message));
  const pending = new Map();
  const listeners = new Map();
  let next = 1;
  const request = (message) => new Promise((resolve, reject) => {
    const id = next++;
    pending.set(id, { resolve, reject });
    try {
      post({ ...message, id });
    } catch (error) {
      pending.delete(id);
      reject(String(error));
    }
  });
  const hook = {
    invoke: (command, args) => request({ kind: 'invoke', command: String(command), args: args ?? {} }),
    emit: (name, payload, target) =>
      request({ kind: 'emit', name: String(name), payload: payload ?? null, target: target ?? null }),
    listen: (name, handler, options) => {
      const id = next++;
      listeners.set(id, { name: String(name), handler, scope: options?.scope === 'window' ? 'window' : 'all' });
      return Promise.resolve(() => { listeners.delete(id); });
    },
    window: Object.freeze({
      label,
      outerPosition: () => request({ kind: 'window', op: 'outerPosition' }),
      scaleFactor: () => request({ kind: 'window', op: 'scaleFactor' }),
      setPosition: (position) =>
        request({ kind: 'window', op: 'setPosition', x: Number(position?.x), y: Number(position?.y) }),
    }),
  };
  const native = {
    answer(id, ok, value) {
      const waiting = pending.get(id);
      if (!waiting) return;
      pending.delete(id);
      if (ok) waiting.resolve(value); else waiting.reject(value);
    },
    event(name, payload, target) {
      for (const listener of [...listeners.values()]) {
        if (listener.name !== name) continue;
        if (listener.scope === 'window' && target !== null && target !== label) continue;
        try {
          listener.handler({ event: name, payload });
        } catch (error) {
          console.error(error);
        }
      }
    },
  };
  Object.defineProperty(globalThis, '__TILOMA_SHELL__', { value: Object.freeze(hook) });
  Object.defineProperty(globalThis, '__TILOMA_SHELL_NATIVE__', { value: Object.freeze(native) });
)JS";

}  // namespace

// Wraps the body in a function called at once, so its maps and helpers stay out of the page's
// globals; what the page sees are the two objects defined at its end.
std::string page_hook_script(std::string_view label) {
    // The label comes before the body because the body reads it while building hook.window, and
    // again to filter events for listeners of window scope. A label of main gives const label =
    // "main";
    std::string script = "(() => {\n  const label = ";
    script += json::write_compact(json::Value(label));
    script += ";";
    script += kHookBody;
    script += "})();\n";
    return script;
}

// For id 7 and an error of no, this gives answer(7, false, "no"). An id the page no longer waits
// on is ignored there.
std::string answer_script(std::uint64_t id, const utils::Result<json::Value>& answer) {
    const std::string value = answer ? json::write_compact(*answer) : json::write_compact(json::Value(answer.error()));
    return "globalThis.__TILOMA_SHELL_NATIVE__?.answer(" + std::to_string(id) + ", " + (answer ? "true" : "false") +
           ", " + value + ");";
}

// A null target becomes the literal null, which the page's filter lets through to window-scoped
// listeners too; a label reaches those of that window and all listeners of scope all. The ?. makes
// the call do nothing on a page without the hook.
std::string event_script(std::string_view name, const json::Value& payload, const std::string* target) {
    return "globalThis.__TILOMA_SHELL_NATIVE__?.event(" + json::write_compact(json::Value(name)) + ", " +
           json::write_compact(payload) + ", " + (target ? json::write_compact(json::Value(*target)) : "null") + ");";
}

}  // namespace shell
