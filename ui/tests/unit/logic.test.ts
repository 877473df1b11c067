import { describe, expect, it } from "vitest";
import {
  approveAction,
  connectAddressAction,
  denyAction,
  effectsAction,
  formatPairingCode,
  inputChoiceAction,
  inputToggleAction,
  previewRegion,
  selectedDevice,
  settingsAction,
  syncAction,
} from "../../src/logic";
import { defaultSnapshot, mergeSnapshot, type DeviceView, type InputPreferences } from "../../src/model";

function device(id: string, state: DeviceView["state"], extra: Partial<DeviceView> = {}): DeviceView {
  return { id, name: id, state, trusted: false, pairing_code: null, approved: false, generation: null, input_capable: true, ...extra };
}

describe("snapshots", () => {
  it("starts from revision -1 with the program's defaults", () => {
    const s = defaultSnapshot();
    expect(s.revision).toBe(-1);
    expect(s.local_name).toBe("This PC");
    expect(s.settings).toEqual({ start_with_windows: false, keep_in_tray: true, reconnect: true, notifications: true });
    expect(s.input).toEqual({ enabled: false, target: null, side: "right", feel: "instant" });
    expect(s.effects).toEqual({ style: "portal", intensity: "standard", follow_system: true });
  });

  it("keeps only a higher revision", () => {
    const start = defaultSnapshot();
    const zero = { ...defaultSnapshot(), revision: 0, phase: "ready" };
    expect(mergeSnapshot(start, zero)).toBe(zero);
    const five = { ...zero, revision: 5 };
    expect(mergeSnapshot(five, { ...zero, revision: 5, phase: "error" })).toBe(five);
    expect(mergeSnapshot(five, zero)).toBe(five);
    for (const junk of [null, "x", 7, [], { revision: "9" }, { revision: Number.NaN }]) {
      expect(mergeSnapshot(five, junk)).toBe(five);
    }
  });
});

describe("selected device", () => {
  const devices = [device("a", "discovered"), device("b", "connected"), device("c", "pairing"), device("d", "connected")];

  it("prefers a pairing device over the user's pick", () => {
    expect(selectedDevice(devices, "a")?.id).toBe("c");
  });

  it("then the user's pick, then the first connected one, else none", () => {
    const calm = devices.filter((d) => d.state !== "pairing");
    expect(selectedDevice(calm, "d")?.id).toBe("d");
    expect(selectedDevice(calm, "gone")?.id).toBe("b");
    expect(selectedDevice(calm, null)?.id).toBe("b");
    expect(selectedDevice([device("a", "offline")], null)).toBeNull();
  });
});

describe("actions", () => {
  it("sends the trimmed address and nothing for a blank one", () => {
    expect(connectAddressAction("  10.0.0.7 \t")).toEqual({ type: "connect_address", address: "10.0.0.7" });
    expect(connectAddressAction("")).toBeNull();
    expect(connectAddressAction(" \n ")).toBeNull();
  });

  it("answers a pairing with exactly the fields the program reads", () => {
    const pairing = device("gc_1", "pairing", { generation: "gen-1", pairing_code: "042917" });
    expect(JSON.stringify(approveAction(pairing))).toBe('{"type":"approve","id":"gc_1","generation":"gen-1","code":"042917"}');
    expect(JSON.stringify(denyAction(pairing))).toBe('{"type":"deny","id":"gc_1","generation":"gen-1"}');
    for (const d of [
      { ...pairing, state: "connected" as const },
      { ...pairing, generation: null },
      { ...pairing, pairing_code: null },
    ]) {
      expect(approveAction(d)).toBeNull();
      expect(denyAction(d)).toBeNull();
    }
  });

  it("toggles sync", () => {
    expect(syncAction(true)).toEqual({ type: "sync", enabled: false });
    expect(syncAction(false)).toEqual({ type: "sync", enabled: true });
  });

  describe("keyboard and mouse", () => {
    const pc = device("gc_2", "connected", { trusted: true });
    const targetOn: InputPreferences = { enabled: true, target: "gc_2", side: "above", feel: "balanced" };
    const otherTarget: InputPreferences = { enabled: false, target: "gc_9", side: "left", feel: "deliberate" };

    it("keeps sharing as it is when a choice changes", () => {
      expect(inputChoiceAction(targetOn, pc, { side: "below" })).toEqual({ type: "input", enabled: true, id: "gc_2", side: "below", feel: "balanced" });
      expect(inputChoiceAction(otherTarget, pc, { feel: "instant" })).toEqual({ type: "input", enabled: false, id: "gc_2", side: "right", feel: "instant" });
    });

    it("turns sharing off for the target and on for any other device", () => {
      expect(inputToggleAction(targetOn, pc)).toEqual({ type: "input", enabled: false, id: "gc_2", side: "above", feel: "balanced" });
      expect(inputToggleAction({ ...targetOn, enabled: false }, pc)).toEqual({ type: "input", enabled: true, id: "gc_2", side: "above", feel: "balanced" });
      expect(inputToggleAction(otherTarget, pc)).toEqual({ type: "input", enabled: true, id: "gc_2", side: "right", feel: "deliberate" });
    });

    it("writes the keys in the order the program declares", () => {
      expect(Object.keys(inputToggleAction(targetOn, pc))).toEqual(["type", "enabled", "id", "side", "feel"]);
    });
  });

  it("sends effects with follow_system always on", () => {
    const current = { style: "ripple" as const, intensity: "vivid" as const, follow_system: false };
    expect(effectsAction(current, { intensity: "subtle" })).toEqual({
      type: "effects",
      preferences: { style: "ripple", intensity: "subtle", follow_system: true },
    });
    expect(JSON.stringify(effectsAction(current, { style: "off" }))).toBe(
      '{"type":"effects","preferences":{"style":"off","intensity":"vivid","follow_system":true}}',
    );
  });

  it("sends all four settings with one changed", () => {
    const current = { start_with_windows: false, keep_in_tray: true, reconnect: true, notifications: true };
    expect(JSON.stringify(settingsAction(current, "reconnect", false))).toBe(
      '{"type":"settings","settings":{"start_with_windows":false,"keep_in_tray":true,"reconnect":false,"notifications":true}}',
    );
    expect(current.reconnect).toBe(true);
  });
});

describe("preview region", () => {
  it("scales the stage to physical pixels and rounds", () => {
    expect(previewRegion({ x: 10.2, y: 20.5, width: 300.3, height: 156 }, 1.5)).toEqual({ x: 15, y: 31, width: 450, height: 234, scale: 1.5 });
    expect(previewRegion({ x: -4, y: 0, width: 80, height: 60 }, 1)).toEqual({ x: -4, y: 0, width: 80, height: 60, scale: 1 });
  });

  it.each([
    [{ x: 0, y: 0, width: 100, height: 100 }, 0],
    [{ x: 0, y: 0, width: 100, height: 100 }, -1],
    [{ x: 0, y: 0, width: 100, height: 100 }, Number.NaN],
    [{ x: 0, y: 0, width: 100, height: 100 }, Number.POSITIVE_INFINITY],
    [{ x: Number.NaN, y: 0, width: 100, height: 100 }, 1],
    [{ x: 0, y: Number.NEGATIVE_INFINITY, width: 100, height: 100 }, 1],
    [{ x: 0, y: 0, width: 0, height: 100 }, 1],
    [{ x: 0, y: 0, width: 100, height: -1 }, 1],
  ])("sends nothing for %j at ratio %d", (rect, ratio) => {
    expect(previewRegion(rect, ratio)).toBeNull();
  });
});

it("shows the pairing code in two groups and reads it digit by digit", () => {
  expect(formatPairingCode("042917")).toEqual({ shown: "042 917", spoken: "0 4 2 9 1 7" });
});
