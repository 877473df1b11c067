// The main window's state that is not the program's: which panel is open
// (the program's tray can open one) and the update check's progress.
import { useEffect, useRef, useState } from "react";
import { PANEL_EVENT, type BridgeApi } from "./bridge";
import { englishText } from "./i18n";
import type { UpdateCheck } from "./model";
import type { Panel } from "./InfoPanel";

// The open panel; the program opens Settings or Help through its panel event.
export function usePanel() {
  const [panel, setPanel] = useState<Panel | null>(null);
  useEffect(() => {
    const onPanel = (event: Event) => {
      const detail = (event as CustomEvent<unknown>).detail;
      if (detail === "settings" || detail === "help") setPanel(detail);
    };
    window.addEventListener(PANEL_EVENT, onPanel);
    return () => window.removeEventListener(PANEL_EVENT, onPanel);
  }, []);
  return [panel, setPanel] as const;
}

// One update check at a time; `onStart` runs as a check begins. The result
// (or the failure's text) stays until it is dismissed.
export function useUpdateCheck(api: BridgeApi, onStart: () => void) {
  const [checking, setChecking] = useState(false);
  const checkingRef = useRef(false);
  const [update, setUpdate] = useState<UpdateCheck | null>(null);

  const checkUpdates = async () => {
    if (checkingRef.current) return;
    checkingRef.current = true;
    setChecking(true);
    onStart();
    setUpdate({ message: englishText("checkingUpdates"), available: false });
    try {
      setUpdate(await api.checkUpdates());
    } catch (reason) {
      setUpdate({ message: typeof reason === "string" ? reason : englishText("updateFailed"), available: false });
    } finally {
      checkingRef.current = false;
      setChecking(false);
    }
  };
  return { checking, update, checkUpdates, dismiss: () => setUpdate(null) };
}
