// Installed into the page before its own script runs: a stand-in for the
// program's `window.__wf` that records every call, answers from a script,
// can hold an answer back, and emits events on request.
export function installMockBridge(config) {
  const log = [];
  const listeners = new Map();
  const held = new Map();
  const answers = { ...(config.answers ?? {}) };
  window.__wfMock = {
    log,
    emit(event, payload) {
      for (const handler of [...(listeners.get(event) ?? [])]) handler(payload);
    },
    settle(command, outcome) {
      const waiting = held.get(command)?.shift();
      if (!waiting) throw new Error(`no held answer for ${command}`);
      if ("reject" in outcome) waiting.reject(outcome.reject);
      else waiting.resolve(outcome.resolve);
    },
    answer(command, outcome) {
      answers[command] = outcome;
    },
    listenerCount(event) {
      return listeners.get(event)?.size ?? 0;
    },
  };
  if (config.bridge === false) return;
  window.__wf = {
    native: config.native !== false,
    version: config.version ?? "0.3.2",
    host: config.host ?? "gromwellcap.example",
    invoke(command, args) {
      log.push({ invoke: command, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
      let outcome = answers[command];
      if (outcome === undefined) outcome = command === "sorn_snapshot" ? { resolve: config.snapshot } : { resolve: null };
      if (outcome.hold) {
        return new Promise((resolve, reject) => {
          if (!held.has(command)) held.set(command, []);
          held.get(command).push({ resolve, reject });
        });
      }
      return "reject" in outcome ? Promise.reject(outcome.reject) : Promise.resolve(outcome.resolve);
    },
    listen(event, handler) {
      log.push({ listen: event });
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return Promise.resolve(() => listeners.get(event).delete(handler));
    },
  };
}
