// The main view's derived values and the exact actions it sends.
import type {
  Action,
  ClientPreviewRegion,
  CrossingFeel,
  DeviceView,
  EffectsPreferences,
  InputPreferences,
  ScreenSide,
  Settings,
  UiState,
} from "./model";

// A device waiting for its code to be compared always wins; then the one the
// user picked, then the first connected one.
export function selectedDevice(devices: readonly DeviceView[], lastSelectedId: string | null): DeviceView | null {
  return (
    devices.find((d) => d.state === "pairing") ??
    (lastSelectedId === null ? undefined : devices.find((d) => d.id === lastSelectedId)) ??
    devices.find((d) => d.state === "connected") ??
    null
  );
}

export function isReady(native: boolean, snapshot: UiState): boolean {
  return native && snapshot.phase === "ready";
}

export function connectedCount(devices: readonly DeviceView[]): number {
  return devices.filter((d) => d.state === "connected").length;
}

// The address typed by the user, or nothing to send when it is blank.
export function connectAddressAction(typed: string): Action | null {
  const address = typed.trim();
  return address === "" ? null : { type: "connect_address", address };
}

export function approveAction(device: DeviceView): Action | null {
  if (device.state !== "pairing" || !device.generation || !device.pairing_code) return null;
  return { type: "approve", id: device.id, generation: device.generation, code: device.pairing_code };
}

export function denyAction(device: DeviceView): Action | null {
  if (device.state !== "pairing" || !device.generation || !device.pairing_code) return null;
  return { type: "deny", id: device.id, generation: device.generation };
}

export function syncAction(enabled: boolean): Action {
  return { type: "sync", enabled: !enabled };
}

// The keyboard-and-mouse values shown for `device`: the stored side only when
// it is the current target.
export function inputChoices(input: InputPreferences, device: DeviceView): { target: boolean; side: ScreenSide; feel: CrossingFeel } {
  const target = input.target === device.id;
  return { target, side: target ? input.side : "right", feel: input.feel };
}

export function inputChoiceAction(
  input: InputPreferences,
  device: DeviceView,
  change: { side?: ScreenSide; feel?: CrossingFeel },
): Action {
  const shown = inputChoices(input, device);
  return {
    type: "input",
    enabled: shown.target && input.enabled,
    id: device.id,
    side: change.side ?? shown.side,
    feel: change.feel ?? shown.feel,
  };
}

export function inputToggleAction(input: InputPreferences, device: DeviceView): Action {
  const shown = inputChoices(input, device);
  return {
    type: "input",
    enabled: !(shown.target && input.enabled),
    id: device.id,
    side: shown.side,
    feel: shown.feel,
  };
}

export function effectsAction(current: EffectsPreferences, change: Partial<Omit<EffectsPreferences, "follow_system">>): Action {
  return {
    type: "effects",
    preferences: {
      style: change.style ?? current.style,
      intensity: change.intensity ?? current.intensity,
      follow_system: true,
    },
  };
}

export function settingsAction(current: Settings, key: keyof Settings, value: boolean): Action {
  const settings: Settings = {
    start_with_windows: current.start_with_windows,
    keep_in_tray: current.keep_in_tray,
    reconnect: current.reconnect,
    notifications: current.notifications,
  };
  settings[key] = value;
  return { type: "settings", settings };
}

// The preview stage's rectangle (CSS pixels, relative to the viewport) in
// physical pixels; nothing when the ratio or a number is unusable or the
// rectangle is empty.
export function previewRegion(
  rect: { x: number; y: number; width: number; height: number },
  ratio: number,
): ClientPreviewRegion | null {
  if (!Number.isFinite(ratio) || ratio <= 0) return null;
  const { x, y, width, height } = rect;
  if (![x, y, width, height].every(Number.isFinite) || width <= 0 || height <= 0) return null;
  return {
    x: Math.round(x * ratio),
    y: Math.round(y * ratio),
    width: Math.round(width * ratio),
    height: Math.round(height * ratio),
    scale: ratio,
  };
}

// "123456" as shown ("123 456") and as read aloud ("1 2 3 4 5 6").
export function formatPairingCode(code: string): { shown: string; spoken: string } {
  return { shown: `${code.slice(0, 3)} ${code.slice(3)}`, spoken: Array.from(code).join(" ") };
}
