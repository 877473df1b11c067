// The records the program sends to the page and the actions the page sends
// back, in the JSON forms the program reads and writes.

export type DeviceState =
  | "discovered"
  | "pairing"
  | "trusted"
  | "connecting"
  | "connected"
  | "offline"
  | "blocked";

export const DEVICE_STATES: readonly DeviceState[] = [
  "discovered",
  "pairing",
  "trusted",
  "connecting",
  "connected",
  "offline",
  "blocked",
];

export interface DeviceView {
  id: string;
  name: string;
  state: DeviceState;
  trusted: boolean;
  pairing_code: string | null;
  approved: boolean;
  generation: string | null;
  input_capable: boolean;
}

export type ScreenSide = "left" | "right" | "above" | "below";
export type CrossingFeel = "instant" | "balanced" | "deliberate";
export type EffectStyle = "off" | "portal" | "ripple" | "particle_jump";
export type EffectIntensity = "subtle" | "standard" | "vivid";

export const SCREEN_SIDES: readonly ScreenSide[] = ["left", "right", "above", "below"];
export const CROSSING_FEELS: readonly CrossingFeel[] = ["instant", "balanced", "deliberate"];
export const EFFECT_STYLES: readonly EffectStyle[] = ["off", "portal", "ripple", "particle_jump"];
export const EFFECT_INTENSITIES: readonly EffectIntensity[] = ["subtle", "standard", "vivid"];

export interface InputPreferences {
  enabled: boolean;
  target: string | null;
  side: ScreenSide;
  feel: CrossingFeel;
}

export interface EffectsPreferences {
  style: EffectStyle;
  intensity: EffectIntensity;
  follow_system: boolean;
}

export interface Settings {
  start_with_windows: boolean;
  keep_in_tray: boolean;
  reconnect: boolean;
  notifications: boolean;
}

export interface UiState {
  revision: number;
  phase: string;
  platform: string;
  local_name: string;
  local_addresses: string[];
  enabled: boolean;
  input: InputPreferences;
  effects: EffectsPreferences;
  devices: DeviceView[];
  notice: string | null;
  sent: number;
  received: number;
  file_status: string | null;
  settings: Settings;
  language: string;
  system_language: string;
}

export interface UpdateCheck {
  message: string;
  available: boolean;
}

export interface ClientPreviewRegion {
  x: number;
  y: number;
  width: number;
  height: number;
  scale: number;
}

export type Action =
  | { type: "connect_address"; address: string }
  | { type: "connect"; id: string }
  | { type: "disconnect"; id: string }
  | { type: "approve"; id: string; generation: string; code: string }
  | { type: "deny"; id: string; generation: string }
  | { type: "forget"; id: string }
  | { type: "block"; id: string }
  | { type: "sync"; enabled: boolean }
  | { type: "input"; enabled: boolean; id: string; side: ScreenSide; feel: CrossingFeel }
  | { type: "effects"; preferences: EffectsPreferences }
  | { type: "settings"; settings: Settings }
  | { type: "language"; language: string };

// What the program says of itself: its version and the maker's web host it
// was built for (the product page is https://<host>/wickerfrond/).
export interface ProgramFacts {
  version: string;
  host: string;
}

// The product page's address as the page shows it.
export function productPageText(host: string): string {
  return `${host}/wickerfrond/`;
}

// What the page shows until the program's first snapshot arrives.
export function defaultSnapshot(): UiState {
  return {
    revision: -1,
    phase: "starting",
    platform: "linux",
    local_name: "This PC",
    local_addresses: [],
    enabled: false,
    input: { enabled: false, target: null, side: "right", feel: "instant" },
    effects: { style: "portal", intensity: "standard", follow_system: true },
    devices: [],
    notice: null,
    sent: 0,
    received: 0,
    file_status: null,
    settings: { start_with_windows: false, keep_in_tray: true, reconnect: true, notifications: true },
    language: "automatic",
    system_language: "",
  };
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// The snapshot to keep: the incoming one only when it is a snapshot at all and
// its revision is higher than the current one.
export function mergeSnapshot(current: UiState, incoming: unknown): UiState {
  if (!isRecord(incoming)) return current;
  const revision = incoming.revision;
  if (typeof revision !== "number" || !Number.isFinite(revision)) return current;
  if (revision <= current.revision) return current;
  return incoming as unknown as UiState;
}
