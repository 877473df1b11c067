// The page's only way to the program: `window.__wf`, which the program puts
// into its own windows before the page loads.
//
//   native   true in the program's windows
//   version  the program's version ("0.3.2")
//   host     the maker's web host the program was built for
//   invoke   (command, args?) => Promise of the command's JSON result; a
//            failed command rejects with its text
//   listen   (event, handler) => Promise of a function that ends the
//            subscription; handler gets the event's JSON payload
//
// Without it (or with `native` not true) the page is a preview: it shows the
// default state and sends nothing.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { defaultSnapshot, mergeSnapshot, type Action, type ClientPreviewRegion, type ProgramFacts, type UiState, type UpdateCheck } from "./model";
import { direction, englishText, pageLanguage, type LanguageCode } from "./i18n";

export interface WfBridge {
  native?: boolean;
  version?: unknown;
  host?: unknown;
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void> | (() => void);
}

declare global {
  interface Window {
    __wf?: WfBridge;
  }
}

export function nativeBridge(): WfBridge | null {
  const b = typeof window === "undefined" ? undefined : window.__wf;
  return b && b.native === true && typeof b.invoke === "function" && typeof b.listen === "function" ? b : null;
}

// The program's version and host, from its bridge; nothing when it names
// them not as plain texts (a host of letters, digits, dots and dashes).
export function programFacts(bridge: WfBridge | null): ProgramFacts | null {
  if (!bridge) return null;
  const { version, host } = bridge;
  if (typeof version !== "string" || !/^\d+\.\d+\.\d+$/.test(version)) return null;
  if (typeof host !== "string" || !/^[A-Za-z0-9.-]+(:\d+)?$/.test(host)) return null;
  return { version, host };
}

export const PANEL_EVENT = "wicker-panel";

// Shown (through the display rule) when a command fails without a text.
export const FALLBACK = {
  status: "Wickerfrond could not load its status. Close and reopen the app.",
  action: "That action could not finish. Try again.",
  uninstall: "Wickerfrond could not open its uninstaller.",
  website: "Wickerfrond could not open Gromwellcap.",
  feedback: "Wickerfrond could not open the feedback page.",
} as const;

function failureText(reason: unknown, fallback: string): string {
  return typeof reason === "string" ? reason : fallback;
}

// Subscribes to the program's state and panel events, then asks for the
// current state; returns the function that ends it all. After that nothing
// reaches the handlers, and a subscription that completes later is ended at
// once.
export function connect(
  bridge: WfBridge,
  on: { snapshot: (payload: unknown) => void; panel: (payload: unknown) => void; failed: () => void },
): () => void {
  let active = true;
  const releases: Array<() => void> = [];
  const keep = (release: unknown) => {
    if (typeof release !== "function") return;
    if (active) releases.push(release as () => void);
    else (release as () => void)();
  };
  (async () => {
    try {
      keep(await bridge.listen("sorn-state", (payload) => active && on.snapshot(payload)));
      keep(await bridge.listen(PANEL_EVENT, (payload) => active && on.panel(payload)));
      const current = await bridge.invoke("sorn_snapshot");
      if (active) on.snapshot(current);
    } catch {
      if (active) on.failed();
    }
  })();
  return () => {
    active = false;
    for (const release of releases.splice(0)) release();
  };
}

export interface BridgeApi {
  native: boolean;
  // The program's version and host; null outside the program.
  facts: ProgramFacts | null;
  snapshot: UiState;
  error: string | null;
  pending: boolean;
  language: LanguageCode;
  act(action: Action): Promise<void>;
  uninstall(): Promise<void>;
  website(): void;
  feedback(): void;
  checkUpdates(): Promise<UpdateCheck>;
  fxPreview(region: ClientPreviewRegion): Promise<void>;
  fxCancelPreview(): Promise<void>;
}

export function useBridge(): BridgeApi {
  const bridge = useMemo(nativeBridge, []);
  const native = bridge !== null;
  const facts = useMemo(() => programFacts(bridge), [bridge]);
  const [snapshot, setSnapshot] = useState<UiState>(defaultSnapshot);
  const [error, setError] = useState<string | null>(null);
  const [pending, setPending] = useState(false);
  const pendingRef = useRef(false);

  useEffect(() => {
    if (!bridge) return;
    return connect(bridge, {
      snapshot: (payload) => setSnapshot((current) => mergeSnapshot(current, payload)),
      panel: (payload) => window.dispatchEvent(new CustomEvent(PANEL_EVENT, { detail: payload })),
      failed: () => setError(FALLBACK.status),
    });
  }, [bridge]);

  const language = pageLanguage(snapshot, typeof navigator === "undefined" ? undefined : navigator.language);
  useEffect(() => {
    document.documentElement.lang = language;
    document.documentElement.dir = direction(language);
  }, [language]);

  const once = useCallback(
    async (command: string, args: Record<string, unknown> | undefined, fallback: string) => {
      if (!bridge || pendingRef.current) return;
      pendingRef.current = true;
      setPending(true);
      setError(null);
      try {
        await bridge.invoke(command, args);
      } catch (reason) {
        setError(failureText(reason, fallback));
      } finally {
        pendingRef.current = false;
        setPending(false);
      }
    },
    [bridge],
  );

  const act = useCallback((action: Action) => once("sorn_action", { action }, FALLBACK.action), [once]);
  const uninstall = useCallback(() => once("sorn_uninstall", undefined, FALLBACK.uninstall), [once]);

  const open = useCallback(
    (command: string, fallback: string) => {
      if (!bridge) return;
      bridge.invoke(command).catch((reason: unknown) => setError(failureText(reason, fallback)));
    },
    [bridge],
  );
  const website = useCallback(() => open("sorn_website", FALLBACK.website), [open]);
  const feedback = useCallback(() => open("wicker_feedback", FALLBACK.feedback), [open]);

  const checkUpdates = useCallback(async (): Promise<UpdateCheck> => {
    if (!bridge) throw englishText("updateFailed");
    const result = (await bridge.invoke("wicker_updates")) as Partial<UpdateCheck> | null;
    if (!result || typeof result.message !== "string" || typeof result.available !== "boolean") {
      throw englishText("updateFailed");
    }
    return { message: result.message, available: result.available };
  }, [bridge]);

  const fxPreview = useCallback(
    async (region: ClientPreviewRegion) => {
      if (!bridge) throw new Error("not in the program's window");
      await bridge.invoke("crossing_fx_preview", { region });
    },
    [bridge],
  );
  const fxCancelPreview = useCallback(async () => {
    if (bridge) await bridge.invoke("crossing_fx_cancel_preview");
  }, [bridge]);

  return { native, facts, snapshot, error, pending, language, act, uninstall, website, feedback, checkUpdates, fxPreview, fxCancelPreview };
}
