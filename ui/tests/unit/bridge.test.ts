import { describe, expect, it } from "vitest";
import { connect, programFacts, type WfBridge } from "../../src/bridge";

// A bridge whose listen and invoke calls wait until the test lets them finish.
function slowBridge() {
  const calls: string[] = [];
  const handlers = new Map<string, (payload: unknown) => void>();
  const released: string[] = [];
  const gates: Array<() => void> = [];
  let snapshotAnswer: () => Promise<unknown> = async () => ({ revision: 0 });
  const gate = () => new Promise<void>((resolve) => gates.push(resolve));
  const bridge: WfBridge = {
    native: true,
    async listen(event, handler) {
      calls.push(`listen ${event}`);
      await gate();
      handlers.set(event, handler);
      return () => released.push(event);
    },
    async invoke(command) {
      calls.push(`invoke ${command}`);
      await gate();
      return snapshotAnswer();
    },
  };
  const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
  const openNext = async () => {
    await flush();
    gates.shift()?.();
    await flush();
  };
  return { bridge, calls, handlers, released, openNext, setSnapshot: (f: () => Promise<unknown>) => (snapshotAnswer = f) };
}

function recorder() {
  const seen = { snapshots: [] as unknown[], panels: [] as unknown[], failures: 0 };
  return { seen, on: { snapshot: (p: unknown) => seen.snapshots.push(p), panel: (p: unknown) => seen.panels.push(p), failed: () => seen.failures++ } };
}

describe("connecting to the program", () => {
  it("subscribes to state, then to panels, then asks for the snapshot", async () => {
    const b = slowBridge();
    const { seen, on } = recorder();
    const end = connect(b.bridge, on);
    for (let i = 0; i < 3; i++) await b.openNext();
    expect(b.calls).toEqual(["listen sorn-state", "listen wicker-panel", "invoke sorn_snapshot"]);
    expect(seen.snapshots).toEqual([{ revision: 0 }]);
    b.handlers.get("sorn-state")?.({ revision: 1 });
    b.handlers.get("wicker-panel")?.("help");
    expect(seen.snapshots).toEqual([{ revision: 0 }, { revision: 1 }]);
    expect(seen.panels).toEqual(["help"]);
    end();
    expect(b.released.sort()).toEqual(["sorn-state", "wicker-panel"]);
    b.handlers.get("sorn-state")?.({ revision: 2 });
    expect(seen.snapshots).toHaveLength(2);
  });

  it("ends a subscription that completes after the view went away, and reports nothing", async () => {
    const b = slowBridge();
    const { seen, on } = recorder();
    const end = connect(b.bridge, on);
    await b.openNext();
    end();
    expect(b.released).toEqual(["sorn-state"]);
    await b.openNext();
    await b.openNext();
    expect(b.released).toEqual(["sorn-state", "wicker-panel"]);
    expect(seen.snapshots).toEqual([]);
  });

  it("reports a failure once, and not after the view went away", async () => {
    const b = slowBridge();
    const { seen, on } = recorder();
    b.setSnapshot(async () => {
      throw "no state";
    });
    connect(b.bridge, on);
    for (let i = 0; i < 3; i++) await b.openNext();
    expect(seen.failures).toBe(1);

    const late = slowBridge();
    const second = recorder();
    late.setSnapshot(async () => {
      throw "no state";
    });
    const end = connect(late.bridge, second.on);
    await late.openNext();
    await late.openNext();
    end();
    await late.openNext();
    expect(second.seen.failures).toBe(0);
  });
});

describe("what the program says of itself", () => {
  const bridge = (extra: Record<string, unknown>) =>
    ({ native: true, invoke: async () => null, listen: () => () => {}, ...extra }) as WfBridge;

  it("takes the version and the host from the program's bridge", () => {
    expect(programFacts(bridge({ version: "0.3.2", host: "other.example" }))).toEqual({ version: "0.3.2", host: "other.example" });
    expect(programFacts(bridge({ version: "10.0.1", host: "localhost:8443" }))).toEqual({ version: "10.0.1", host: "localhost:8443" });
  });

  it.each([
    [{}],
    [{ version: "0.3.2" }],
    [{ host: "other.example" }],
    [{ version: 3, host: "other.example" }],
    [{ version: "0.3", host: "other.example" }],
    [{ version: "0.3.2", host: "other.example/evil" }],
    [{ version: "0.3.2", host: "" }],
    [{ version: "0.3.2", host: "<b>x</b>" }],
  ])("knows nothing from %j", (extra) => {
    expect(programFacts(bridge(extra))).toBeNull();
  });

  it("knows nothing outside the program", () => {
    expect(programFacts(null)).toBeNull();
  });
});
