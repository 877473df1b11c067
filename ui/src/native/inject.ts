// The bridge the program puts into its own windows before the page loads:
// `window.__wf` (the `WfBridge` that ../bridge.ts reads) over WebKit's
// message handler "wf", and `window.__wf_emit`, through which the program
// hands an event's JSON text to the page's listeners.
//
// The page build bundles this file on its own into one script; the program
// embeds it and puts its version and its maker's host in place of the two
// marked strings below.
import type { WfBridge } from "../bridge";

interface ReplyHandler {
  postMessage(message: string): Promise<string>;
}

(() => {
  "use strict";
  const w = window as unknown as { webkit?: { messageHandlers?: { wf?: ReplyHandler } } };
  const handler = w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.wf;
  if (!handler) return;
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const bridge: WfBridge = {
    native: true,
    version: "@WF_VERSION@",
    host: "@WF_HOST@",
    invoke(cmd, args) {
      // The program refuses a command with its text (a string); a command
      // that does not reach the program, or an answer that cannot be read,
      // fails with an Error so that the page shows its own text.
      let message: string;
      try {
        message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
      } catch {
        return Promise.reject(new Error("the command could not be sent"));
      }
      return handler.postMessage(message).then(
        (text) => {
          let answer: unknown;
          try {
            answer = JSON.parse(text);
          } catch {
            answer = null;
          }
          if (Array.isArray(answer) && answer[0] === true) return answer[1];
          if (Array.isArray(answer) && answer[0] === false && typeof answer[1] === "string") throw answer[1];
          throw new Error("the program's answer could not be read");
        },
        () => {
          throw new Error("the command did not reach the program");
        },
      );
    },
    listen(event, callback) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      const entry = (payload: unknown) => callback(payload);
      listeners.get(name)!.add(entry);
      return Promise.resolve(() => {
        const set = listeners.get(name);
        if (set) set.delete(entry);
      });
    },
  };
  const emit = (event: string, text: string) => {
    const set = listeners.get(event);
    if (!set) return;
    const payload: unknown = JSON.parse(text);
    for (const entry of Array.from(set)) {
      try {
        entry(payload);
      } catch (e) {
        console.error(e);
      }
    }
  };
  Object.defineProperty(window, "__wf", { value: Object.freeze(bridge), enumerable: false });
  Object.defineProperty(window, "__wf_emit", { value: emit, enumerable: false });
})();
